/*
 * Drives an http::Cgi over a local socket pair and compares the bytes that come out with the
 * expected answer, header block and framing included. A CgiOnSocket holds both ends: the test
 * calls begin() with a hand-built request, makes the calls a handler would make, usually calls
 * close(), and then reads the client's end up to the end of the stream. Tables of cases run
 * through one loop per test. Where the point is that nothing carries over from one request to the
 * next, a single Cgi serves several requests in a row; otherwise a case gets its own socket pair.
 */
#include "http/cgi.hpp"

#include "http/socket.hpp"
#include "tests/http/test_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace {

using http_test::chunkedFraming;
using http_test::completeAnswer;
using http_test::headerBlock;
using http_test::lengthFraming;

// A Cgi writing into one end of a socket pair, as the connection loop uses
// it: begin() for a request, then the handler's calls, then close().
class CgiOnSocket {
public:
    http::Cgi& cgi() { return cgi_; }
    // With the peer's end gone, the next send on the server's end fails at once, which a Unix
    // socket pair reports without any delay.
    void closeClient() { ends_.client.reset(); }

    // Everything the Cgi sent, once the server's end says no more.
    std::string answer() {
        ::shutdown(ends_.server.get(), SHUT_WR);
        // Reading to the end returns only because the shutdown above marks the end of the stream;
        // the server's descriptor itself is still open. Nothing can be sent afterwards, so this is
        // called once, as the last step of a test. The date varies from run to run and is masked,
        // with before_ handed over as the time taken before the request.
        return http_test::maskDate(http_test::readToEnd(ends_.client.get()), before_);
    }

private:
    struct Ends {
        platform::Fd server;
        platform::Fd client;
    };
    static Ends connectedPair() {
        int ends[2];
        // Writer and reader share one thread, so an answer has to fit in the socket's buffer
        // before anyone reads it. The longest body here is 0xab1 = 2737 bytes; a far larger one
        // would block in the write.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw platform::SystemError("socketpair", errno);
        Ends pair{platform::Fd{ends[0]}, platform::Fd{ends[1]}};
        http_test::setTimeouts(pair.client.get());
        return pair;
    }

    // The order of these three members matters: cgi_ is built from the server descriptor, so ends_
    // must come first, and it is destroyed last, after the Cgi that uses it. before_ is taken
    // before any begin(), so no answer can carry an earlier time.
    Ends ends_ = connectedPair();
    std::time_t before_ = std::time(nullptr);
    http::Cgi cgi_{ends_.server.get()};
};

// The defaults describe an HTTP/1.1 request with no wish about the connection. The three flags are
// positional: request("GET", true, true) is HTTP/1.0 with keep-alive asked, request("GET", false,
// true) the same wish on HTTP/1.1.
http::Request request(char const* method, bool http10 = false, bool keepAlive = false,
                      bool close = false) {
    http::Request r;
    r.method = method;
    r.target = "/";
    r.host = "site.example:9000";
    r.http10 = http10;
    r.keepAliveAsked = keepAlive;
    r.closeAsked = close;
    return r;
}

// The header block is spelled out here instead of being built by the helpers, so a mistake in a
// helper can't hide one in the Cgi. close() is not called, so the answer stops after the first
// chunk, 9 bytes for "<p>Hi</p>", with no last chunk.
TEST(CgiWrite, FirstWriteSendsHeaderBlockAndChunk) {
    CgiOnSocket s;
    s.cgi().begin(request("GET"), "127.0.0.1:5000");
    s.cgi().write("<p>Hi</p>");
    EXPECT_EQ(s.answer(),
              "HTTP/1.1 200 OK\r\n"
              "Date: <date>\r\n"
              "Cache-Control: private, no-cache=\"set-cookie\"\r\n"
              "Expires: 0\r\n"
              "Pragma: no-cache\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\n"
              "\r\n"
              "9\r\n<p>Hi</p>\r\n");
}

// The handler is a plain function pointer, so the lambdas in the table can't capture anything;
// data they share has to be static.
struct FramingCase {
    char const* name;
    http::Request request;
    void (*handler)(http::Cgi&);
    std::string expected;
};

// The first write decides the framing. Complete text gives a length, a piece gives chunks, and
// HTTP/1.0, which has no chunks, holds the pieces back until the length is known. HEAD gets the
// header block its GET would get, and no body.
TEST(CgiWrite, FramingOfEachForm) {
    // Static so that a lambda without captures can use it. The size 0xab1 has letters among its
    // digits, so an upper-case "AB1" would fail the comparison.
    static std::string const longText(0xab1, 'z');
    // Each case runs the handler and then close(), as the connection loop does.
    FramingCase const framingCases[] = {
        {"chunks, close sends the last chunk", request("GET"),
         [](http::Cgi& c) {
             c.write("Hello, ");
             c.write("world");
         },
         headerBlock("200 OK", chunkedFraming) + "7\r\nHello, \r\n5\r\nworld\r\n0\r\n\r\n"},
        {"chunk size in lower-case hex", request("GET"), [](http::Cgi& c) { c.write(longText); },
         headerBlock("200 OK", chunkedFraming) + "ab1\r\n" + longText + "\r\n0\r\n\r\n"},
        // A chunk of size 0 would end the body there.
        {"an empty write sends no chunk", request("GET"),
         [](http::Cgi& c) {
             c.write("");
             c.write("");
             c.write("x");
         },
         headerBlock("200 OK", chunkedFraming) + "1\r\nx\r\n0\r\n\r\n"},
        {"all at once", request("GET"), [](http::Cgi& c) { c.write("Hello, world", true); },
         completeAnswer("Hello, world")},
        {"all at once, keep-alive asked", request("GET", false, true),
         [](http::Cgi& c) { c.write("Hello, world", true); }, completeAnswer("Hello, world", true)},
        {"all at once without auto-close", request("GET"),
         [](http::Cgi& c) { c.write("abc", true, false); }, completeAnswer("abc")},
        {"chunked, keep-alive asked: no Connection line", request("GET", false, true),
         [](http::Cgi& c) { c.write("x"); },
         headerBlock("200 OK", chunkedFraming) + "1\r\nx\r\n0\r\n\r\n"},
        {"begun, then all: one last chunk", request("GET"),
         [](http::Cgi& c) {
             // The header block has already announced chunks, so the complete write must go out as
             // a chunk as well. It ends the body itself, and the close() in the loop must not add
             // a second last chunk.
             c.write("a");
             c.write("bc", true);
         },
         headerBlock("200 OK", chunkedFraming) + "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"},
        {"begun, then all without auto-close: close sends the last chunk", request("GET"),
         [](http::Cgi& c) {
             c.write("a");
             c.write("bc", true, false);
         },
         headerBlock("200 OK", chunkedFraming) + "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"},
        {"writes after the end are dropped", request("GET"),
         [](http::Cgi& c) {
             // The length sent with "a" is 1, so a client would take any further byte for the
             // start of the next answer. close() runs twice here, once in the handler and once in
             // the loop, and must add nothing either time.
             c.write("a", true);
             c.write("b");
             c.write("c", true);
             c.close();
         },
         completeAnswer("a")},
        {"nothing written", request("GET"), [](http::Cgi&) {}, completeAnswer("")},
        {"nothing written, keep-alive asked", request("GET", false, true), [](http::Cgi&) {},
         completeAnswer("", true)},
        {"status, complete", request("GET"),
         [](http::Cgi& c) {
             c.setResponseStatus("404 Not Found");
             c.write("gone", true);
         },
         headerBlock("404 Not Found", lengthFraming(4)) + "gone"},
        {"status, chunked", request("GET"),
         [](http::Cgi& c) {
             c.setResponseStatus("201 Created");
             c.write("new");
         },
         headerBlock("201 Created", chunkedFraming) + "3\r\nnew\r\n0\r\n\r\n"},
        {"status, nothing written", request("GET"),
         [](http::Cgi& c) { c.setResponseStatus("204 No Content"); },
         headerBlock("204 No Content", lengthFraming(0))},
        {"HEAD, chunked: header block only", request("HEAD"),
         [](http::Cgi& c) {
             // Not even the last chunk may follow: a HEAD answer ends with its header block,
             // whatever framing that announces.
             c.write("abc");
             c.write("def");
         },
         headerBlock("200 OK", chunkedFraming)},
        {"HEAD, all at once: no body", request("HEAD"), [](http::Cgi& c) { c.write("abc", true); },
         headerBlock("200 OK", lengthFraming(3))},
        {"HEAD, nothing written", request("HEAD"), [](http::Cgi&) {},
         headerBlock("200 OK", lengthFraming(0))},
        {"HTTP/1.0, chunks held and sent complete", request("GET", true),
         [](http::Cgi& c) {
             // Neither piece is sent when written. close() sends both as one body with the length
             // 7 + 5 = 12.
             c.write("Hello, ");
             c.write("world");
         },
         completeAnswer("Hello, world")},
        {"HTTP/1.0, all at once, keep-alive asked", request("GET", true, true),
         [](http::Cgi& c) { c.write("x", true); }, completeAnswer("x", true)},
        {"HTTP/1.0, begun then all without auto-close", request("GET", true),
         [](http::Cgi& c) {
             c.write("a");
             c.write("b", true, false);
         },
         completeAnswer("ab")},
        {"HTTP/1.0 HEAD", request("HEAD", true), [](http::Cgi& c) { c.write("abc"); },
         headerBlock("200 OK", lengthFraming(3))},
        {"error page", request("GET"), [](http::Cgi& c) { c.sendErrorPage(); },
         headerBlock("500 Internal Server Error", chunkedFraming, "text/html") +
             "21\r\nAn unexpected error has occurred.\r\n0\r\n\r\n"},
        {"error page replaces a status set", request("GET"),
         [](http::Cgi& c) {
             // The page brings its own status, so the 404 is lost. Its text is 33 bytes long: 21
             // as a hexadecimal chunk size, 33 in the length form for HTTP/1.0.
             c.setResponseStatus("404 Not Found");
             c.sendErrorPage();
         },
         headerBlock("500 Internal Server Error", chunkedFraming, "text/html") +
             "21\r\nAn unexpected error has occurred.\r\n0\r\n\r\n"},
        {"error page to HEAD", request("HEAD"), [](http::Cgi& c) { c.sendErrorPage(); },
         headerBlock("500 Internal Server Error", chunkedFraming, "text/html")},
        {"error page to HTTP/1.0", request("GET", true), [](http::Cgi& c) { c.sendErrorPage(); },
         headerBlock("500 Internal Server Error", lengthFraming(33), "text/html") +
             "An unexpected error has occurred."},
    };

    for (auto const& c : framingCases) {
        SCOPED_TRACE(c.name);
        CgiOnSocket s;
        s.cgi().begin(c.request, "127.0.0.1:5000");
        c.handler(s.cgi());
        // Called even when the handler has ended the answer itself; for a handler that wrote
        // nothing, this is the call that sends the empty answer.
        s.cgi().close();
        EXPECT_EQ(s.answer(), c.expected);
    }
}

TEST(CgiWrite, CanOutputHeadersUntilTheAnswerBegins) {
    struct Case {
        char const* name;
        http::Request request;
        void (*firstCall)(http::Cgi&);
    };
    Case const cases[] = {
        {"chunk", request("GET"), [](http::Cgi& c) { c.write("a"); }},
        {"empty chunk", request("GET"), [](http::Cgi& c) { c.write(""); }},
        {"all at once", request("GET"), [](http::Cgi& c) { c.write("a", true); }},
        {"HTTP/1.0 chunk, held back", request("GET", true), [](http::Cgi& c) { c.write("a"); }},
        {"HEAD chunk, nothing of it sent", request("HEAD"), [](http::Cgi& c) { c.write("a"); }},
        {"close", request("GET"), [](http::Cgi& c) { c.close(); }},
        {"error page", request("GET"), [](http::Cgi& c) { c.sendErrorPage(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CgiOnSocket s;
        s.cgi().begin(c.request, "127.0.0.1:5000");
        // Setting a status only stores it and doesn't begin the answer, so the check below must
        // still be true.
        s.cgi().setResponseStatus("404 Not Found");
        EXPECT_TRUE(s.cgi().canOutputHeaders());
        c.firstCall(s.cgi());
        // What counts is that the answer has begun, not that bytes of the body were sent: an empty
        // chunk, a piece held for HTTP/1.0 and a HEAD body end the time for headers too.
        EXPECT_FALSE(s.cgi().canOutputHeaders());
        s.cgi().close();
        EXPECT_FALSE(s.cgi().canOutputHeaders());
    }
}

// The connection loop reuses one Cgi for every request of a connection:
// nothing of one answer may reach the next.
TEST(CgiWrite, BeginStartsAFreshAnswer) {
    CgiOnSocket s;
    s.cgi().begin(request("GET", true), "127.0.0.1:5000");
    // This status and the held text belong to the first answer only; the second must come out as
    // 200 OK with "next" alone.
    s.cgi().setResponseStatus("404 Not Found");
    s.cgi().write("held");
    s.cgi().close();
    s.cgi().begin(request("GET", true), "127.0.0.1:5000");
    EXPECT_TRUE(s.cgi().canOutputHeaders());
    s.cgi().write("next");
    s.cgi().close();
    // The HEAD request sits between answers with bodies, so that its suppressed body, if it stuck,
    // would swallow the "x" of the following GET. That GET is also the first HTTP/1.1 one with a
    // body, so it must be chunked and not held.
    s.cgi().begin(request("HEAD"), "127.0.0.1:5000");
    s.cgi().close();
    s.cgi().begin(request("GET"), "127.0.0.1:5000");
    s.cgi().write("x");
    s.cgi().close();
    EXPECT_EQ(s.answer(), headerBlock("404 Not Found", lengthFraming(4)) + "held" +
                              completeAnswer("next") + completeAnswer("") +
                              headerBlock("200 OK", chunkedFraming) + "1\r\nx\r\n0\r\n\r\n");
}

TEST(CgiBegin, RequestFields) {
    struct Case {
        char const* name;
        http::Request request;
        char const* host;
        char const* pathInfo;
        char const* remoteAddress;
    };
    // A null pointer stands for a header that is absent, "" for one that is present but empty. The
    // two differ: an empty forwarded value still replaces the host or the peer's address, while an
    // absent one leaves them in use.
    auto with = [](char const* target, char const* host, char const* forwardedHost,
                   char const* forwardedFor) {
        http::Request r;
        r.method = "GET";
        r.target = target;
        r.host = host;
        r.hasForwardedHost = forwardedHost != nullptr;
        r.forwardedHost = forwardedHost ? forwardedHost : "";
        r.hasForwardedFor = forwardedFor != nullptr;
        r.forwardedFor = forwardedFor ? forwardedFor : "";
        return r;
    };
    // One Cgi for all of them, in this order, as on one connection.
    Case const cases[] = {
        {"plain", with("/", "Site.Example:9000", nullptr, nullptr), "Site.Example:9000", "/",
         "127.0.0.1:5000"},
        {"query cut at the first ?", with("/a%20b/../c?x=1?y", "h", nullptr, nullptr), "h",
         "/a%20b/../c", "127.0.0.1:5000"},
        {"absolute form kept", with("http://h:9000/p?q", "h", nullptr, nullptr), "h",
         "http://h:9000/p", "127.0.0.1:5000"},
        {"only a query", with("?q", "h", nullptr, nullptr), "h", "", "127.0.0.1:5000"},
        {"forwarded", with("/", "h", "front.example", "192.0.2.1, 198.51.100.2"), "front.example",
         "/", "192.0.2.1, 198.51.100.2"},
        {"no longer forwarded", with("/", "h", nullptr, nullptr), "h", "/", "127.0.0.1:5000"},
        {"forwarded, empty values", with("/", "h", "", ""), "", "/", ""},
        {"no Host", with("/", "", nullptr, nullptr), "", "/", "127.0.0.1:5000"},
    };
    CgiOnSocket s;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        s.cgi().begin(c.request, "127.0.0.1:5000");
        EXPECT_EQ(s.cgi().host, c.host);
        // The path is the target up to the first '?', neither decoded nor normalised:
        // "/a%20b/../c?x=1?y" gives "/a%20b/../c", and "?q" gives an empty path.
        EXPECT_EQ(s.cgi().pathInfo, c.pathInfo);
        EXPECT_EQ(s.cgi().remoteAddress, c.remoteAddress);
    }
}

// HTTP/1.1 keeps the connection unless close is asked; HTTP/1.0 keeps it only when keep-alive is
// asked, and close wins when both are.
TEST(CgiBegin, KeepsConnection) {
    struct Case {
        char const* name;
        http::Request request;
        bool keeps;
    };
    Case const cases[] = {
        {"HTTP/1.1", request("GET"), true},
        {"HTTP/1.1, close", request("GET", false, false, true), false},
        {"HTTP/1.1, keep-alive", request("GET", false, true), true},
        {"HTTP/1.0", request("GET", true), false},
        {"HTTP/1.0, keep-alive", request("GET", true, true), true},
        {"HTTP/1.0, keep-alive and close", request("GET", true, true, true), false},
    };
    CgiOnSocket s;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        s.cgi().begin(c.request, "127.0.0.1:5000");
        EXPECT_EQ(s.cgi().keepsConnection(), c.keeps);
    }
}

TEST(CgiWrite, ClientGoneRaisesConnectionErrorAndTheAnswerCountsAsBegun) {
    struct Case {
        char const* name;
        void (*write)(http::Cgi&);
    };
    Case const cases[] = {
        {"chunk", [](http::Cgi& c) { c.write("a"); }},
        {"all at once", [](http::Cgi& c) { c.write("a", true); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CgiOnSocket s;
        s.cgi().begin(request("GET"), "127.0.0.1:5000");
        s.closeClient();
        try {
            c.write(s.cgi());
            // Reached only when the write returns normally; without it, a write that raised
            // nothing would go unnoticed here.
            ADD_FAILURE() << "no ConnectionError";
        } catch (http::ConnectionError const& error) {
            EXPECT_EQ(error.what(), platform::systemText(error.errorNumber()));
        }
        // A failed send still counts as a begun answer, so a caller that catches the error can see
        // that it is too late for other headers.
        EXPECT_TRUE(s.cgi().answerBegun());
        EXPECT_FALSE(s.cgi().canOutputHeaders());
    }
}

}  // namespace
