// Reads one HTTP/1.x request from a connection's bytes, fed in pieces of any
// size. The body is decoded (Content-Length or chunked) and dropped as it
// arrives, so memory stays flat whatever its size. It does no I/O: the
// connection receives and feeds, and keeps what follows a request for the
// next one.
#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// The request could not be read; answered "400 Bad Request" and the
// connection closed. The message says what was wrong.
class BadRequest : public platform::Error {
public:
    using platform::Error::Error;
};

// The request line began with the HTTP/2 preface method "PRI"; answered
// "505 HTTP Version Not Supported", with nothing on standard error.
class VersionNotSupported : public platform::Error {
public:
    using platform::Error::Error;
};

// What the rest of the facility needs of one request.
struct Request {
    std::string method;
    std::string target;         // as sent, query included
    std::string host;           // first Host field, or "" when none
    bool hasForwardedHost = false;
    std::string forwardedHost;  // the last X-Forwarded-Host field
    bool hasForwardedFor = false;
    std::string forwardedFor;   // the last X-Forwarded-For field
    bool http10 = false;        // version 1.0 (or older)
    bool keepAliveAsked = false;  // a Connection value contains "keep-alive", any case
    bool closeAsked = false;      // a Connection value is exactly "close"

    bool operator==(Request const&) const = default;
};

class RequestReader {
public:
    RequestReader();
    ~RequestReader();
    RequestReader(RequestReader const&) = delete;
    RequestReader& operator=(RequestReader const&) = delete;

    // Consumes bytes from the front of `bytes` and returns how many it took.
    // Bytes it did not take must be fed again, with more appended, on the
    // next call (a header block is parsed only once it is whole). Returns
    // with done() true as soon as the request, body included, is complete;
    // bytes after it are left untaken, and a feed after done() takes nothing.
    // Raises BadRequest or VersionNotSupported, whatever the split of the
    // bytes; after that the reader must be reset() before it is fed again.
    // Example: feed("GET / HTTP/1.1\r\nHost: a\r\n") takes 0; fed again
    // with "\r\nGET /next..." appended, it takes the first request's 27
    // bytes and leaves "GET /next..." for the next request.
    std::size_t feed(std::string_view bytes);

    bool done() const noexcept;

    // True once any byte of the request itself (beyond blank lines before
    // the request line) has been seen: an end of input after that cuts the
    // request short, an end before it is an idle close.
    bool started() const noexcept;

    // Valid once done(); the reader can then be reset() for the next request.
    Request& request() noexcept;

    // Ready for the next request on the same connection.
    void reset();

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

}  // namespace http
