// The request object a handler sees: the request's host, path and client
// address, and the calls that write the answer (status, header block, chunks,
// the last chunk). It does not read the connection; the connection loop
// fills it for each request and completes the answer after the handler.
#pragma once

#include "http/request_reader.hpp"

#include <string>
#include <string_view>

namespace http {

// The body of every answer the facility gives on its own when a request
// cannot be served: a refused request, a handler that failed.
inline constexpr std::string_view unexpectedErrorText = "An unexpected error has occurred.";

class Cgi {
public:
    // The Host value as sent, port included; the last X-Forwarded-Host takes
    // its place when present.
    std::string host;
    // The request target up to its first "?", neither decoded nor normalised.
    std::string pathInfo;
    // "ADDRESS:PORT" of the client ("[::1]:PORT" for IPv6), or the last
    // X-Forwarded-For value as sent.
    std::string remoteAddress;

    // The first write begins the answer: header block and `text` as the first
    // chunk of a chunked body, in one send. With `isAll`, an answer not yet
    // begun goes out complete with a Content-Length and ends; one already
    // begun gets `text` as its final chunk, followed by the last chunk unless
    // `maybeAutoClose` is false, when close() sends that.
    // HEAD answers carry no body; HTTP/1.0 answers are held back and sent
    // complete when the answer ends, since such clients cannot read chunks.
    // Raises ConnectionError when the client has gone away; the answer then
    // counts as begun all the same.
    void write(std::string_view text, bool isAll = false, bool maybeAutoClose = true);

    // The text after "HTTP/1.1 " in the status line; default "200 OK". Only
    // while canOutputHeaders().
    void setResponseStatus(std::string_view status);

    // True while the answer has neither begun nor ended.
    bool canOutputHeaders() const noexcept { return !begun_ && !ended_; }

    // Ends the answer: the last chunk for a chunked one; for one never begun,
    // an empty answer with the status set. Does nothing once ended.
    void close();

    // The facility's side: the connection loop owns one Cgi per connection
    // and reuses it (and its buffers) for each request.
    explicit Cgi(int socket) : socket_(socket) {}
    void begin(Request const& request, std::string_view peerAddress);
    bool answerBegun() const noexcept { return begun_; }
    bool answerEnded() const noexcept { return ended_; }
    // Whether the connection stays open for another request after this one.
    bool keepsConnection() const noexcept { return !closeAsked_ && (!http10_ || keepAliveAsked_); }
    // The facility's own page for a failure that left the handler before
    // the answer began: status 500, unexpectedErrorText.
    void sendErrorPage();

private:
    enum class Framing { chunked, complete };
    void appendHeaderBlock(Framing framing, std::size_t contentLength,
                           std::string_view contentType);
    void appendChunk(std::string_view data);
    void sendComplete(std::string_view body, std::string_view contentType);

    int socket_;
    std::string status_;
    bool head_ = false;
    bool http10_ = false;
    bool keepAliveAsked_ = false;
    bool closeAsked_ = false;
    bool begun_ = false;
    bool ended_ = false;
    std::string out_;   // the bytes of one send, reused between requests
    std::string held_;  // an HTTP/1.0 body, held back until the answer ends
};

}  // namespace http
