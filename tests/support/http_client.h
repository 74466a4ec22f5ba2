// A small blocking HTTP/1.1 client for talking to the running service over
// loopback, plain or TLS (the certificate is not checked: it is the box's own).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct HttpReply {
    int status = 0;
    std::string raw_headers;                     // as received, for order and spelling
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has(const std::string& name) const;
    std::string header(const std::string& name) const;  // empty when absent
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One connection, kept open across requests (keep-alive).
class HttpConnection {
public:
    // `from`: the loopback address the connection comes from, for a client
    // other than the test's own (empty: the system's choice).
    HttpConnection(int port, bool tls, const std::string& host = "127.0.0.1", const std::string& from = "");
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    HttpReply request(const std::string& method, const std::string& target,
                      const std::string& body = {}, const HeaderList& headers = {});
    // Sends a request without waiting for the answer.
    void send(const std::string& method, const std::string& target, const std::string& body = {},
              const HeaderList& headers = {});
    HttpReply receive();
    // Writes raw bytes (for malformed or oversized requests).
    void write_raw(const std::string& bytes);
    // Like write_raw; false when the service no longer takes the bytes.
    bool try_write_raw(const std::string& bytes);
    // Reads and drops what comes until the service ends the connection:
    // true when it does within `guard`.
    bool closed_within(std::chrono::milliseconds guard);
    // The local port of this connection, as the server's access line shows it.
    int local_port() const;
    // Drops the connection at once.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
HttpReply http_request(int port, bool tls, const std::string& method, const std::string& target,
                       const std::string& body = {}, const HeaderList& headers = {});

// Bytes of every value from a seed, so that a shifted or repeated piece shows.
std::string patterned_bytes(std::size_t size, unsigned seed);

// The head of a POST to /echo with a body of `length` bytes; `extra` holds
// further header lines, each ending in CR LF.
std::string echo_request_head(std::size_t length, const std::string& extra = "");

}  // namespace quorvel::testing
