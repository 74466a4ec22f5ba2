// The few kinds of failure the system raises. Each carries the name of its
// kind, which log lines and error reports show before the message.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace quorvel {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "Error"; }
};

#define QUORVEL_ERROR_KIND(Name)                                          \
    class Name : public Error {                                           \
    public:                                                               \
        using Error::Error;                                               \
        const char* kind() const noexcept override { return #Name; }      \
    }

QUORVEL_ERROR_KIND(ValueError);     // a value of the wrong form
QUORVEL_ERROR_KIND(KeyError);       // a name that is not there
QUORVEL_ERROR_KIND(XmlError);       // a document that is not well-formed
QUORVEL_ERROR_KIND(TimeoutError);   // a peer that did not answer in time
QUORVEL_ERROR_KIND(NetworkError);   // a connection or name lookup that failed
QUORVEL_ERROR_KIND(OSError);        // a file or system call that failed
QUORVEL_ERROR_KIND(BusyError);      // work refused for now: the box is at capacity, try again shortly

#undef QUORVEL_ERROR_KIND

// The kind name of any exception: ours by name, the standard ones by theirs.
std::string error_kind(const std::exception& e);

// A refusal for want of capacity, which is answered "try again" rather than
// as a failed job.
inline bool is_busy(const std::exception& e) { return dynamic_cast<const BusyError*>(&e) != nullptr; }

}  // namespace quorvel

namespace quorvel {

// A request to end the process with `status`. Not an error: the crash guard
// lets it pass, and `run` ends the process with that status.
struct ExitRequest {
    int status = 1;
};

// A console interrupt (Ctrl+C) outside the server's run: passes the crash
// guard and ends the process with status 1.
struct KeyboardInterrupt {};

}  // namespace quorvel
