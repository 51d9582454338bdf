/*
 * Drives one RequestReader at a time over in-memory messages and checks the bytes it takes, the
 * fields it reads and the errors it throws. A connection's loop is imitated: feed() returns how
 * many bytes it took, the caller erases them, appends more input and feeds the rest again until
 * done(). After that request() holds the fields, and reset() must come before the next message.
 * Tables of messages are mostly tried at each possible split into two parts, since a result must
 * not depend on where a receive ended. The last test streams 64 MiB bodies and bounds what stays
 * untaken.
 */
#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using http::BadRequest;
using http::RequestReader;
using http::VersionNotSupported;

// What a request should read as: Request's fields, each with an initialiser so
// that a table entry names only the fields that matter to it.
struct Expected {
    std::string method{};
    std::string target{};
    std::string host{};
    // Presence is kept apart from the text because an X-Forwarded-Host field without a value is
    // present and empty. Host has no such flag: a missing Host and an empty one read the same
    // here.
    bool hasForwardedHost = false;
    std::string forwardedHost{};
    bool hasForwardedFor = false;
    std::string forwardedFor{};
    bool http10 = false;
    // The two flags are not opposites. "Connection: Close" sets neither, and "close, keep-alive"
    // sets keepAliveAsked alone.
    bool keepAliveAsked = false;
    bool closeAsked = false;
};

// A template so that the reader's request and an Expected go through the same code; it needs
// nothing but the member names. The tests compare these texts, so a field left out here would go
// unchecked.
template <class Fields>
std::string describe(Fields const& request) {
    std::ostringstream text;
    // The brackets make an empty value, or a blank left at its edge, visible in a failure message.
    // Flags print as 0 or 1.
    text << "method=[" << request.method << "] target=[" << request.target << "] host=["
         << request.host << "] forwardedHost=" << request.hasForwardedHost << "["
         << request.forwardedHost << "] forwardedFor=" << request.hasForwardedFor << "["
         << request.forwardedFor << "] http10=" << request.http10
         << " keepAliveAsked=" << request.keepAliveAsked << " closeAsked=" << request.closeAsked;
    return text.str();
}

// Feeds `message` as the connection does: the first `split` bytes, then what
// was left untaken with the rest appended. Returns the bytes taken in all.
std::size_t feedInTwo(RequestReader& reader, std::string_view message, std::size_t split) {
    // With `split` 0 the first feed sees an empty buffer and has to take nothing; with `split`
    // equal to the size the first feed sees the whole message.
    std::string buffer(message.substr(0, split));
    std::size_t taken = reader.feed(buffer);
    buffer.erase(0, taken);
    // Once the request is done the rest of the message is held back, so the sum returned is the
    // length of the first request even when another one follows it.
    if (!reader.done()) {
        buffer.append(message.substr(split));
        taken += reader.feed(buffer);
    }
    return taken;
}

struct GoodCase {
    char const* name;
    std::string message;
    // Zero stands for the whole message, for the cases where nothing follows the first request.
    std::size_t firstSize;  // bytes of the first request
    Expected first;
    std::optional<Expected> second;  // what the untaken rest reads as
};

// One reader serves all cases and splits, so anything that reset() fails to clear would show in a
// later round. The checks are mostly ASSERTs because one fault would otherwise be repeated for
// nearly every split.
TEST(RequestReader, ReadsTheSameRequestHoweverTheBytesAreSplit) {
    // This request is 42 bytes long: 18 for its first line, 19 for the length field, 2 for the
    // empty line and 3 for the body. A split at 60 puts part of the second request in the first
    // feed, and the reader must still take just 42.
    std::string const pipelinedFirst = "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    std::string const pipelinedSecond = "GET /two HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    // In the chunked case the sizes 5 and 6 cover "hello" and " world" and "000" is a zero size,
    // hence the last chunk. The reader must step over the extensions and the two trailer lines up
    // to the closing empty line, or `taken` falls short of the message.
    std::vector<GoodCase> const cases{
        {"get with host and query",
         "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: Example.org:9000\r\nUser-Agent: t\r\n\r\n", 0,
         Expected{.method = "GET", .target = "/a/b?x=1&y=2", .host = "Example.org:9000"},
         std::nullopt},
        {"post with content length",
         "POST /submit HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", 0,
         Expected{.method = "POST", .target = "/submit", .host = "a"}, std::nullopt},
        // Trailer fields must not pass for header fields.
        {"chunked post with extensions and trailers",
         "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "5;name=value\r\nhello\r\n6 ; q=\"a b\"\r\n world\r\n000\r\n"
         "Host: trailer\r\nX-Forwarded-Host: trailer\r\n\r\n",
         0, Expected{.method = "POST", .target = "/up", .host = "a"}, std::nullopt},
        {"pipelined after a body", pipelinedFirst + pipelinedSecond, pipelinedFirst.size(),
         Expected{.method = "POST", .target = "/p"},
         Expected{.method = "GET", .target = "/two", .host = "b", .closeAsked = true}},
        {"leading blank lines", "\r\n\n\r\nHEAD / HTTP/1.0\r\nHost: a\r\n\r\n", 0,
         Expected{.method = "HEAD", .target = "/", .host = "a", .http10 = true}, std::nullopt},
    };
    RequestReader reader;
    for (GoodCase const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const firstSize = c.firstSize != 0 ? c.firstSize : c.message.size();
        // The upper bound is inclusive, so that the message arriving in one piece is tried as
        // well.
        for (std::size_t split = 0; split <= c.message.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            reader.reset();
            std::size_t const taken = feedInTwo(reader, c.message, split);
            ASSERT_TRUE(reader.done());
            ASSERT_EQ(taken, firstSize);
            ASSERT_EQ(describe(reader.request()), describe(c.first));
            if (c.second) {
                std::string_view const rest = std::string_view(c.message).substr(taken);
                // The untaken rest is a request of its own, and the reader has to be reset before
                // it can read it. It is fed whole, as the splits have already been tried on the
                // first request.
                reader.reset();
                EXPECT_FALSE(reader.started());
                ASSERT_EQ(reader.feed(rest), rest.size());
                ASSERT_TRUE(reader.done());
                ASSERT_EQ(describe(reader.request()), describe(*c.second));
            }
        }
    }
}

TEST(RequestReader, BlankLinesAloneDoNotStartARequest) {
    RequestReader reader;
    // A CR at the end may begin an empty line, so it stays untaken.
    EXPECT_EQ(reader.feed("\r\n\n\r"), 3U);
    // The empty lines were taken but belong to no request, so a connection that has sent just
    // these still counts as idle.
    EXPECT_FALSE(reader.started());
    // The CR held back before is offered again at the front, now with its LF. The two are taken as
    // an empty line, while the G waits until more of the request line comes.
    EXPECT_EQ(reader.feed("\r\nG"), 2U);
    EXPECT_TRUE(reader.started());
    EXPECT_FALSE(reader.done());
}

struct BadCase {
    char const* name;
    std::string message;
    // The exact text of what(), so a message refused for the wrong reason fails too.
    char const* what;
};

// The error may come from the first feed or the second, depending on the split, but its text has
// to be the same. The reader is used again after each throw, so reset() must also bring it back
// from a failed request.
TEST(RequestReader, RefusesWhatCannotBeRead) {
    // The header block is left open so that a case can add its own fields and the empty line.
    std::string const post = "POST / HTTP/1.1\r\nHost: a\r\n";
    // "CommandLines" is one letter longer than the longest method that is read. The two cases of
    // 9000 filler bytes never end their line, so the refusal has to come from the amount held and
    // not from a line that turned out bad.
    std::vector<BadCase> const cases{
        {"method in lower case", "get / HTTP/1.1\r\nHost: a\r\n\r\n", "unknown method"},
        {"method not listed", "BREW / HTTP/1.1\r\n\r\n", "unknown method"},
        {"method beyond the longest listed", "CommandLines / HTTP/1.1\r\n\r\n", "unknown method"},
        {"method with a digit", "GET2 / HTTP/1.1\r\n\r\n", "unknown method"},
        {"request line of one item", "GET\r\n\r\n", "request line has only one item"},
        {"request line of two items", "GET /\r\n\r\n", "bad target"},
        {"version 2", "GET / HTTP/2.0\r\n\r\n", "bad version"},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", "bad version"},
        {"header line without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", "bad field"},
        {"Content-Length list", post + "Content-Length: 5, 5\r\n\r\nhello",
         "Content-Length is not a plain decimal number"},
        {"Content-Length with a sign", post + "Content-Length: +5\r\n\r\nhello",
         "bad Content-Length"},
        {"Content-Length with junk", post + "Content-Length:  5x\r\n\r\nhello",
         "bad Content-Length"},
        {"Content-Length empty", post + "Content-Length:\r\n\r\n", "bad Content-Length"},
        {"two different Content-Length",
         post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         "multiple Content-Length"},
        {"Transfer-Encoding without chunked", post + "Transfer-Encoding: gzip\r\n\r\n5\r\n",
         "Transfer-Encoding does not end with chunked"},
        {"Transfer-Encoding ending after chunked",
         post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         "Transfer-Encoding does not end with chunked"},
        {"chunk size not hexadecimal", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         "bad chunk"},
        {"chunk data longer than its size",
         post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", "bad chunk"},
        // Beast waits for more bytes before it judges a version this short;
        // with the header block whole, none are coming.
        {"version shorter than HTTP/1.1", "GET / X\r\n\r\n", "malformed request line or header"},
        // Held back whole until its line ends, so it must have a bound.
        {"endless chunk extension",
         post + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(9000, 'x'),
         "chunk-size line or trailer too long"},
        {"endless trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Long: " + std::string(9000, 'y'),
         "chunk-size line or trailer too long"},
    };
    RequestReader reader;
    for (BadCase const& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t split = 0; split <= c.message.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            reader.reset();
            try {
                feedInTwo(reader, c.message, split);
                // Reached when neither feed threw. The value of done() tells a message accepted as
                // whole from one the reader still waits on.
                ADD_FAILURE() << "read without complaint; done=" << reader.done();
            } catch (BadRequest const& error) {
                EXPECT_STREQ(error.what(), c.what);
            }
        }
    }
}

TEST(RequestReader, EveryListedMethodIsRead) {
    RequestReader reader;
    // Case counts: "CommandLine" is read as spelt, whereas "get" is refused above.
    for (char const* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE",
                               "CONNECT", "PATCH", "MERGE", "CommandLine"}) {
        SCOPED_TRACE(method);
        reader.reset();
        std::string const message = std::string(method) + " / HTTP/1.1\r\n\r\n";
        EXPECT_EQ(reader.feed(message), message.size());
        ASSERT_TRUE(reader.done());
        EXPECT_EQ(reader.request().method, method);
    }
}

// "PRI" is no listed method, so it has to be told from an unknown one even when the split falls
// inside those three letters. The preface is 24 bytes long, which makes 25 splits.
TEST(RequestReader, Http2PrefaceIsVersionNotSupportedHoweverSplit) {
    std::string const preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    RequestReader reader;
    for (std::size_t split = 0; split <= preface.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        reader.reset();
        EXPECT_THROW(feedInTwo(reader, preface, split), VersionNotSupported);
    }
}

struct FieldCase {
    char const* name;
    std::string head;  // request line and fields, without the empty line
    Expected expected;
};

TEST(RequestReader, HeaderFieldSemantics) {
    // Repeated fields follow different rules: the first Host wins even when empty, the last
    // X-Forwarded-Host and X-Forwarded-For win, and all Connection fields are looked at.
    std::vector<FieldCase> const cases{
        {"first Host counts, names in any case",
         "GET / HTTP/1.1\r\nhOST: First.example:9000\r\nHost: second\r\n",
         {.method = "GET", .target = "/", .host = "First.example:9000"}},
        {"an empty first Host still counts", "GET / HTTP/1.1\r\nHost:\r\nHost: b\r\n",
         {.method = "GET", .target = "/"}},
        {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n", {.method = "GET", .target = "/"}},
        {"blanks and tabs around a value go", "GET / HTTP/1.1\r\nHost: \t a b \t\r\n",
         {.method = "GET", .target = "/", .host = "a b"}},
        {"last X-Forwarded fields, as sent",
         "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.9\r\nx-forwarded-host: one\r\nHost: h\r\n"
         "X-Forwarded-Host: two\r\nX-FORWARDED-FOR: 10.0.0.1, bogus\r\n",
         {.method = "GET",
          .target = "/",
          .host = "h",
          .hasForwardedHost = true,
          .forwardedHost = "two",
          .hasForwardedFor = true,
          .forwardedFor = "10.0.0.1, bogus"}},
        {"empty X-Forwarded-Host is still present", "GET / HTTP/1.1\r\nX-Forwarded-Host:\r\n",
         {.method = "GET", .target = "/", .hasForwardedHost = true}},
        {"keep-alive in any case, within a list",
         "GET / HTTP/1.1\r\nConnection: Upgrade, Keep-ALIVE\r\n",
         {.method = "GET", .target = "/", .keepAliveAsked = true}},
        {"close exactly", "GET / HTTP/1.1\r\nConnection: close\r\n",
         {.method = "GET", .target = "/", .closeAsked = true}},
        {"Close is not close", "GET / HTTP/1.1\r\nConnection: Close\r\n",
         {.method = "GET", .target = "/"}},
        {"close within a list is not close", "GET / HTTP/1.1\r\nConnection: close, keep-alive\r\n",
         {.method = "GET", .target = "/", .keepAliveAsked = true}},
        {"any Connection field counts", "GET / HTTP/1.1\r\nConnection: te\r\nconnection: close\r\n",
         {.method = "GET", .target = "/", .closeAsked = true}},
        {"HTTP/1.0 asking for keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n",
         {.method = "GET", .target = "/", .http10 = true, .keepAliveAsked = true}},
        {"absolute target kept whole", "OPTIONS http://a.example/p%20q?r HTTP/1.1\r\n",
         {.method = "OPTIONS", .target = "http://a.example/p%20q?r"}},
    };
    RequestReader reader;
    for (FieldCase const& c : cases) {
        SCOPED_TRACE(c.name);
        reader.reset();
        // Adds the empty line that ends the header block. No case has a body, so the whole message
        // must be taken.
        std::string const message = c.head + "\r\n";
        EXPECT_EQ(reader.feed(message), message.size());
        ASSERT_TRUE(reader.done());
        EXPECT_EQ(describe(reader.request()), describe(c.expected));
    }
}

// A message made of a head, one unit repeated and a tail, handed out piece by
// piece so that the whole is never held.
class Wire {
public:
    Wire(std::string head, std::string unit, std::size_t units, std::string tail)
        : head_(std::move(head)), unit_(std::move(unit)), units_(units), tail_(std::move(tail)) {}

    std::size_t size() const { return head_.size() + unit_.size() * units_ + tail_.size(); }
    bool exhausted() const { return at_ == size(); }

    // Appends `count` bytes, or fewer if the message ends first. Each round copies from one part,
    // head, unit or tail, and moves at_ on, so a large count runs through many units.
    void appendTo(std::string& buffer, std::size_t count) {
        std::size_t const bodyEnd = head_.size() + unit_.size() * units_;
        while (count > 0 && !exhausted()) {
            std::string_view piece;
            if (at_ < head_.size()) {
                piece = std::string_view(head_).substr(at_);
            } else if (at_ < bodyEnd) {
                // The remainder finds the place within the current unit. With the 50-byte chunked
                // head and 1031-byte units, at_ 1100 gives 1050 % 1031 = 19, so the piece starts
                // at byte 19 and runs to the unit's end. An empty unit makes bodyEnd equal to the
                // head's size, so this branch is not reached and nothing is divided by zero.
                piece = std::string_view(unit_).substr((at_ - head_.size()) % unit_.size());
            } else {
                piece = std::string_view(tail_).substr(at_ - bodyEnd);
            }
            // substr() clamps the length, so a piece shorter than `count` stays whole.
            piece = piece.substr(0, count);
            buffer.append(piece);
            at_ += piece.size();
            count -= piece.size();
        }
    }

private:
    std::string head_;
    std::string unit_;
    std::size_t units_;
    std::string tail_;
    // Position in the whole message, from 0 to size(), not within one part.
    std::size_t at_ = 0;
};

TEST(RequestReader, LargeBodyIsTakenAsItArrives) {
    constexpr std::size_t piece = 64 * 1024;
    // Has to be a multiple of data's 1024 bytes, since the first case announces bodySize and sends
    // bodySize / 1024 = 65536 units. In the chunked case "400" is 1024 in hexadecimal.
    constexpr std::size_t bodySize = 64 * 1024 * 1024;
    std::string const data(1024, 'x');
    struct Large {
        char const* name;
        Wire wire;
    };
    std::vector<Large> cases{
        {"content length",
         Wire("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n",
              data, bodySize / data.size(), "")},
        // 1031-byte chunks against 64 KiB pieces: chunk lines fall across
        // piece boundaries at every offset.
        {"chunked", Wire("POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                         "400\r\n" + data + "\r\n", bodySize / data.size(), "0\r\n\r\n")},
    };
    for (Large& c : cases) {
        SCOPED_TRACE(c.name);
        RequestReader reader;
        std::string buffer;
        std::size_t taken = 0;
        while (!reader.done()) {
            // Ends the loop if the reader is still not done when the message has run out; without
            // it such a reader would spin here for good.
            ASSERT_FALSE(c.wire.exhausted());
            c.wire.appendTo(buffer, piece);
            std::size_t const n = reader.feed(buffer);
            buffer.erase(0, n);
            taken += n;
            // At most a partial chunk line may wait for the next piece.
            ASSERT_LT(buffer.size(), 16U);
        }
        // Done must come with the last byte: an earlier end would leave bytes in the wire or in
        // the buffer.
        EXPECT_TRUE(c.wire.exhausted());
        EXPECT_EQ(taken, c.wire.size());
        EXPECT_TRUE(buffer.empty());
    }
}

}  // namespace
