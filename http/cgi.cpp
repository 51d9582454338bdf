// Answer framing of the request object; see cgi.hpp.
#include "http/cgi.hpp"

#include "http/http_date.hpp"
#include "http/socket.hpp"

#include <charconv>

namespace http {

namespace {

constexpr std::string_view defaultStatus = "200 OK";
constexpr std::string_view pageType = "text/html; charset=utf-8";
constexpr std::string_view errorPageType = "text/html";
constexpr std::string_view lastChunk = "0\r\n\r\n";

void appendNumber(std::string& out, std::size_t value, int base) {
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    out.append(digits, end);
}

}  // namespace

void Cgi::begin(Request const& request, std::string_view peerAddress) {
    host = request.hasForwardedHost ? request.forwardedHost : request.host;
    std::string_view const target = request.target;
    pathInfo = target.substr(0, target.find('?'));
    if (request.hasForwardedFor)
        remoteAddress = request.forwardedFor;
    else
        remoteAddress = peerAddress;
    status_ = defaultStatus;
    head_ = request.method == "HEAD";
    http10_ = request.http10;
    keepAliveAsked_ = request.keepAliveAsked;
    closeAsked_ = request.closeAsked;
    begun_ = false;
    ended_ = false;
    held_.clear();
}

void Cgi::setResponseStatus(std::string_view status) { status_ = status; }

void Cgi::appendHeaderBlock(Framing framing, std::size_t contentLength,
                            std::string_view contentType) {
    out_ += "HTTP/1.1 ";
    out_ += status_;
    out_ += "\r\nDate: ";
    out_ += currentHttpDate();
    out_ +=
        "\r\nCache-Control: private, no-cache=\"set-cookie\"\r\n"
        "Expires: 0\r\n"
        "Pragma: no-cache\r\n"
        "Content-Type: ";
    out_ += contentType;
    if (framing == Framing::chunked) {
        out_ += "\r\nTransfer-Encoding: chunked\r\n\r\n";
        return;
    }
    out_ += "\r\nContent-Length: ";
    appendNumber(out_, contentLength, 10);
    if (keepAliveAsked_) out_ += "\r\nConnection: Keep-Alive";
    out_ += "\r\n\r\n";
}

void Cgi::appendChunk(std::string_view data) {
    // A chunk of size zero would be read as the end of the body.
    if (data.empty() || head_) return;
    appendNumber(out_, data.size(), 16);
    out_ += "\r\n";
    out_ += data;
    out_ += "\r\n";
}

void Cgi::sendComplete(std::string_view body, std::string_view contentType) {
    out_.clear();
    appendHeaderBlock(Framing::complete, body.size(), contentType);
    if (!head_) out_ += body;
    begun_ = ended_ = true;
    sendAll(socket_, out_);
}

void Cgi::write(std::string_view text, bool isAll, bool maybeAutoClose) {
    if (ended_) return;
    if (http10_) {
        begun_ = true;
        held_ += text;
        if (isAll && maybeAutoClose) close();
        return;
    }
    if (!begun_ && isAll) {
        sendComplete(text, pageType);
        return;
    }
    out_.clear();
    if (!begun_) appendHeaderBlock(Framing::chunked, 0, pageType);
    appendChunk(text);
    bool const ending = isAll && maybeAutoClose;
    if (ending && !head_) out_ += lastChunk;
    // Counts as begun even when the send below fails: the client may have
    // received part of it.
    begun_ = true;
    ended_ = ending;
    // The first chunk usually has the last one close behind it; MSG_MORE
    // lets the kernel put both into one segment. A HEAD answer has no last
    // chunk to push it out, so it goes at once.
    if (!out_.empty()) sendAll(socket_, out_, !ending && !head_);
}

void Cgi::close() {
    if (ended_) return;
    if (http10_ || !begun_) {
        sendComplete(held_, pageType);
        return;
    }
    ended_ = true;
    if (!head_) sendAll(socket_, lastChunk);
}

void Cgi::sendErrorPage() {
    status_ = "500 Internal Server Error";
    if (http10_) {
        sendComplete(unexpectedErrorText, errorPageType);
        return;
    }
    out_.clear();
    appendHeaderBlock(Framing::chunked, 0, errorPageType);
    appendChunk(unexpectedErrorText);
    if (!head_) out_ += lastChunk;
    begun_ = ended_ = true;
    sendAll(socket_, out_);
}

}  // namespace http
