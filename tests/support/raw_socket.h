// A plain TCP connection to a service on loopback, bytes only: for requests
// no HTTP client would send and for clients that misbehave on purpose.
#pragma once

#include <string>

namespace quorvel::testing {

class RawSocket {
public:
    // Connects to 127.0.0.1:`port`, from the loopback address `from` when
    // given; throws when it cannot.
    explicit RawSocket(int port, const char* from = nullptr);
    ~RawSocket() { close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // False when not every byte went out.
    bool send(const std::string& bytes);
    // Reads until the service closes the connection; false when it is still
    // open after the guard time.
    bool closed_by_peer();
    // Whatever the service sent first (empty when it closed or stayed silent).
    std::string receive_some();
    // What has arrived so far, without waiting.
    std::string arrived();
    void close();

private:
    int fd_ = -1;
};

}  // namespace quorvel::testing
