// Reads one request from a connection's bytes with Beast's basic_parser,
// closing the gaps Beast leaves for a server: blank lines before the request
// line, the "PRI" preface, the method allow-list, list-valued Content-Length
// and a Transfer-Encoding that does not end in chunked. The body is decoded
// and dropped; nothing here allocates per request once the strings have grown.
#include "http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace http {

namespace {

namespace beast = boost::beast;

constexpr std::array<std::string_view, 11> allowedMethods{
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH", "MERGE",
    "CommandLine"};

constexpr std::size_t longestMethod = 11;  // "CommandLine"

// The longest chunk-size line or trailer field Beast may hold back while it
// waits for its end. Beast 1.81 sets no bound of its own there, so without
// one the bytes kept for a chunked body could grow with the body.
constexpr std::size_t longestChunkLine = 8 * 1024;

bool isLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isDecimal(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool containsNoCase(std::string_view text, std::string_view word) noexcept {
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (beast::iequals(text.substr(at, word.size()), word)) {
            return true;
        }
    }
    return false;
}

// What the request line's first item says before Beast sees the line. Beast
// reads the whole line before it calls back, and fails "PRI * HTTP/2.0" on
// its version, so the method is judged here from its first bytes.
enum class MethodVerdict { needMore, allowed };

MethodVerdict judgeMethod(std::string_view bytes) {
    std::size_t const window = std::min(bytes.size(), longestMethod + 1);
    std::size_t end = 0;
    while (end < window && isLetter(bytes[end])) {
        ++end;
    }
    if (end == window) {
        if (window <= longestMethod) {
            return MethodVerdict::needMore;
        }
        throw BadRequest("unknown method");
    }
    std::string_view const method = bytes.substr(0, end);
    char const next = bytes[end];
    bool const itemEnds = next == ' ' || next == '\t' || next == '\r' || next == '\n';
    if (method == "PRI" && itemEnds) {
        throw VersionNotSupported("HTTP/2 connection preface");
    }
    if (next == ' ') {
        if (std::find(allowedMethods.begin(), allowedMethods.end(), method) ==
            allowedMethods.end()) {
            throw BadRequest("unknown method");
        }
        return MethodVerdict::allowed;
    }
    if ((next == '\r' || next == '\n') && !method.empty()) {
        throw BadRequest("request line has only one item");
    }
    if (method.empty() || itemEnds) {
        throw BadRequest("bad method");
    }
    throw BadRequest("unknown method");
}

// Fills a Request from Beast's callbacks and drops the body. Beast keeps no
// copy of what it hands over, so every value is copied here, into strings
// whose capacity survives from one request to the next.
class MessageParser final : public beast::http::basic_parser<true> {
public:
    explicit MessageParser(Request& request) : request_(request) {
        header_limit(std::numeric_limits<std::uint32_t>::max());
        body_limit(boost::none);
        eager(true);
    }

    // Set when one of our own checks failed, in place of Beast's message.
    char const* failure() const noexcept { return failure_; }

private:
    void fail(beast::error_code& ec, beast::http::error code, char const* message) {
        ec = code;
        failure_ = message;
    }

    void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        request_.http10 = version < 11;
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(beast::http::field known, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override {
        using beast::http::field;
        // Trailer fields arrive through the same callback; they describe
        // nothing the request line and header did not.
        if (is_header_done()) {
            return;
        }
        std::string_view const text(value.data(), value.size());
        switch (known) {
        case field::host:
            if (!hostSeen_) {
                hostSeen_ = true;
                request_.host.assign(text);
            }
            break;
        case field::connection:
            // Beast has already refused ("bad value") a value that is not a
            // list of tokens, such as "keep-alive; x".
            if (containsNoCase(text, "keep-alive")) {
                request_.keepAliveAsked = true;
            }
            if (text == "close") {
                request_.closeAsked = true;
            }
            break;
        case field::content_length:
            // Beast takes "5, 5" as a length of 5; a list here means a
            // sender and a proxy may disagree on where the body ends.
            if (!isDecimal(text)) {
                fail(ec, beast::http::error::bad_content_length,
                     "Content-Length is not a plain decimal number");
            }
            break;
        case field::transfer_encoding:
            transferEncodingSeen_ = true;
            break;
        case field::unknown:
            if (beast::iequals(name, "X-Forwarded-Host")) {
                request_.hasForwardedHost = true;
                request_.forwardedHost.assign(text);
            } else if (beast::iequals(name, "X-Forwarded-For")) {
                request_.hasForwardedFor = true;
                request_.forwardedFor.assign(text);
            }
            break;
        default:
            break;
        }
    }

    void on_header_impl(beast::error_code& ec) override {
        // Beast reads a Transfer-Encoding without a final chunked as "no
        // body", which would turn the body into a bogus next request.
        if (transferEncodingSeen_ && !chunked()) {
            fail(ec, beast::http::error::bad_transfer_encoding,
                 "Transfer-Encoding does not end with chunked");
        }
    }

    void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        return body.size();
    }

    void on_finish_impl(beast::error_code&) override {}

    Request& request_;
    bool hostSeen_ = false;
    bool transferEncodingSeen_ = false;
    char const* failure_ = nullptr;
};

}  // namespace

struct RequestReader::Parser {
    enum class Phase {
        blankLines,  // nothing but empty lines so far
        header,      // collecting the header block until it is whole
        message,     // Beast has the header; the body, if any, is under way
        done,
    };

    Request request;
    std::optional<MessageParser> message;
    Phase phase = Phase::blankLines;
    bool methodJudged = false;
    // How far the search for the header's end has looked, from the first
    // byte of the request line; the caller feeds those bytes again each time.
    std::size_t headerScanned = 0;

    // Returns how many leading bytes are empty lines; stops before a lone
    // CR at the end, which may yet be the start of one.
    static std::size_t blankLineBytes(std::string_view bytes) noexcept {
        std::size_t at = 0;
        while (at < bytes.size()) {
            if (bytes[at] == '\n') {
                ++at;
            } else if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') {
                at += 2;
            } else {
                break;
            }
        }
        return at;
    }

    // True once the header block, from the request line to its empty line,
    // is within `bytes`. A bare LF also counts as a line end here so that a
    // malformed header reaches Beast, and is refused, however it is split;
    // Beast itself waits for CRLF CRLF once it has seen part of a header.
    bool headerComplete(std::string_view bytes) noexcept {
        std::size_t at = headerScanned;
        while (at < bytes.size()) {
            void const* found = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
            if (found == nullptr) {
                headerScanned = bytes.size();
                return false;
            }
            std::size_t const lf = static_cast<std::size_t>(static_cast<char const*>(found) -
                                                            bytes.data());
            std::string_view const after = bytes.substr(lf + 1);
            if (after.empty() || (after.size() == 1 && after[0] == '\r')) {
                headerScanned = lf;
                return false;
            }
            if (after[0] == '\n' || (after[0] == '\r' && after[1] == '\n')) {
                return true;
            }
            at = lf + 1;
        }
        headerScanned = at;
        return false;
    }

    std::size_t put(std::string_view bytes) {
        beast::error_code ec;
        std::size_t const taken =
            message->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
        if (ec && ec != beast::http::error::need_more) {
            char const* const failure = message->failure();
            throw BadRequest(failure != nullptr ? std::string(failure) : ec.message());
        }
        if (message->is_done()) {
            phase = Phase::done;
            return taken;
        }
        // Beast has the whole header block; wanting more for it means it
        // could not judge a malformed line (a version shorter than
        // "HTTP/1.1", say) and would wait for bytes that never come.
        if (!message->is_header_done()) {
            throw BadRequest("malformed request line or header");
        }
        if (bytes.size() - taken > longestChunkLine) {
            throw BadRequest("chunk-size line or trailer too long");
        }
        return taken;
    }
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) { reset(); }

RequestReader::~RequestReader() = default;

std::size_t RequestReader::feed(std::string_view bytes) {
    Parser& parser = *parser_;
    using Phase = Parser::Phase;
    std::size_t taken = 0;
    switch (parser.phase) {
    case Phase::blankLines:
        taken = Parser::blankLineBytes(bytes);
        bytes.remove_prefix(taken);
        if (bytes.empty() || bytes == "\r") {
            return taken;
        }
        parser.phase = Phase::header;
        [[fallthrough]];
    case Phase::header:
        if (!parser.methodJudged) {
            if (judgeMethod(bytes) == MethodVerdict::needMore) {
                return taken;
            }
            parser.methodJudged = true;
        }
        if (!parser.headerComplete(bytes)) {
            return taken;
        }
        parser.phase = Phase::message;
        [[fallthrough]];
    case Phase::message:
        return taken + parser.put(bytes);
    case Phase::done:
        break;
    }
    return 0;
}

bool RequestReader::done() const noexcept { return parser_->phase == Parser::Phase::done; }

bool RequestReader::started() const noexcept {
    return parser_->phase != Parser::Phase::blankLines;
}

Request& RequestReader::request() noexcept { return parser_->request; }

void RequestReader::reset() {
    Parser& parser = *parser_;
    Request& request = parser.request;
    request.method.clear();
    request.target.clear();
    request.host.clear();
    request.hasForwardedHost = false;
    request.forwardedHost.clear();
    request.hasForwardedFor = false;
    request.forwardedFor.clear();
    request.http10 = false;
    request.keepAliveAsked = false;
    request.closeAsked = false;
    // Beast's parser cannot be reused after a message; building one in place
    // costs no allocation.
    parser.message.emplace(request);
    parser.phase = Parser::Phase::blankLines;
    parser.methodJudged = false;
    parser.headerScanned = 0;
}

}  // namespace http
