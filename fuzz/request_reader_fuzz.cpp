// Feeds arbitrary bytes to the request reader the way a connection does: in
// receive-sized pieces, untaken bytes fed again with the next piece appended,
// the reader reset after each request. The same bytes are also fed whole; the
// outcome must not depend on the split.
//
// Input: one byte n (low 3 bits), then n piece lengths (each byte + 1), then
// the bytes of the connection. The piece lengths are used in turn, round and
// round; n = 0 feeds everything at once.
#include "http/request_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What may sit untaken beyond a request's header block: the rest of a chunk
// size line or a trailer that has not arrived whole. Anything more means the
// reader holds on to body bytes, and memory grows with the body. The reader
// refuses a chunk-size line or trailer longer than this.
constexpr std::size_t untakenAllowance = 8 * 1024;

[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "request_reader_fuzz: %s\n", what);
    std::abort();
}

void check(bool holds, char const* what) {
    if (!holds) fail(what);
}

enum class End { needMore, badRequest, versionNotSupported };

struct Seen {
    http::Request request;
    std::size_t endsAt;  // offset of the request's end in the connection's bytes

    bool operator==(Seen const&) const = default;
};

struct Outcome {
    std::vector<Seen> requests;
    End end = End::needMore;
    bool started = false;  // at a need-more end: a request was cut short
};

// Where the header block of the request starting at `at` ends: past the
// blank lines the reader skips, the first empty line. npos when the bytes
// hold no whole header block.
std::size_t headerBlockEnd(std::string_view bytes, std::size_t at) {
    while (at < bytes.size()) {
        if (bytes[at] == '\n') {
            ++at;
        } else if (bytes.substr(at, 2) == "\r\n") {
            at += 2;
        } else {
            break;
        }
    }
    std::size_t const blank = bytes.find("\r\n\r\n", at);
    return blank == bytes.npos ? bytes.npos : blank + 4;
}

bool plainToken(std::string_view text) {
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return !text.empty();
}

bool oneLine(std::string_view text) {
    return text.find_first_of("\r\n") == text.npos;
}

void checkRequest(http::Request const& request) {
    check(plainToken(request.method), "method empty or holding a control byte or space");
    check(plainToken(request.target), "target empty or holding a control byte or space");
    check(oneLine(request.host), "line break in the Host value");
    check(oneLine(request.forwardedHost), "line break in X-Forwarded-Host");
    check(oneLine(request.forwardedFor), "line break in X-Forwarded-For");
}

Outcome drive(std::string_view bytes, std::vector<std::size_t> const& pieces) {
    Outcome outcome;
    http::RequestReader reader;
    std::string unread;
    std::size_t offered = 0;   // bytes handed to the unread buffer so far
    std::size_t consumed = 0;  // bytes the reader has taken so far
    std::size_t piece = 0;
    std::size_t headerEnd = headerBlockEnd(bytes, 0);
    for (;;) {
        if (!unread.empty()) {
            std::size_t taken = 0;
            try {
                taken = reader.feed(unread);
            } catch (http::VersionNotSupported const&) {
                outcome.end = End::versionNotSupported;
                return outcome;
            } catch (http::BadRequest const&) {
                outcome.end = End::badRequest;
                return outcome;
            }
            check(taken <= unread.size(), "took more bytes than it was given");
            unread.erase(0, taken);
            consumed += taken;
            if (reader.done()) {
                // A request that took nothing would be answered again and
                // again without the connection ever moving on.
                check(taken > 0, "done without taking a byte");
                checkRequest(reader.request());
                outcome.requests.push_back({reader.request(), consumed});
                reader.reset();
                headerEnd = headerBlockEnd(bytes, consumed);
                continue;
            }
            if (headerEnd != bytes.npos && offered > headerEnd) {
                std::size_t const beyond = offered - std::max(consumed, headerEnd);
                check(beyond <= untakenAllowance,
                      "bytes beyond the header block left untaken: memory grows with the body");
            }
        }
        if (offered == bytes.size()) {
            outcome.started = reader.started();
            return outcome;
        }
        std::size_t const length = pieces.empty() ? bytes.size() : pieces[piece++ % pieces.size()];
        std::string_view const next = bytes.substr(offered, length);
        unread.append(next);
        offered += next.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return -1;
    std::size_t const count = data[0] & 7u;
    if (size < 1 + count) return -1;
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < count; ++i)
        pieces.push_back(std::size_t{data[1 + i]} + 1);
    std::string_view const bytes(reinterpret_cast<char const*>(data) + 1 + count, size - 1 - count);

    Outcome const split = drive(bytes, pieces);
    if (pieces.empty()) return 0;
    Outcome const whole = drive(bytes, {});
    check(split.requests == whole.requests, "the split changed the requests read");
    check(split.end == whole.end, "the split changed how the connection ends");
    check(split.end != End::needMore || split.started == whole.started,
          "the split changed whether a request was cut short");
    return 0;
}
