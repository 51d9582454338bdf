/*
 * Starts real servers through serve() and talks to them over loopback sockets, comparing whole
 * answers as text. Most tests share the server that server() starts on first use; it runs on a
 * detached thread in this process, so its reports on standard error can be captured. testHandler()
 * chooses its behaviour by the request's path, and Signals lets handlers and tests wait for one
 * another. Tests that change ids or limits use ForkedServer, a child process. The last tests check
 * how the server record is filled from a command line and what serve() refuses before it begins.
 */
#include "http/server.hpp"

#include "http/socket.hpp"
#include "tests/http/test_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using http_test::chunkedFraming;
using http_test::Client;
using http_test::completeAnswer;
using http_test::headerBlock;
using http_test::lengthFraming;
using http_test::maskDate;
using http_test::StderrCapture;

// Thread count of the shared server. Tests derive their client numbers from it, such as 2 * 4 + 1
// = 9 clients that reset or 4 - 1 = 3 that wait, so they keep their meaning when it changes.
constexpr int workers = 4;

// What handlers tell the tests, and one another: the ConnectionErrors the
// streaming path saw, and the tokens released by "/release/TOKEN" for
// "/wait/TOKEN".
struct Signals {
    // Guards the two values below; `changed` is notified after either of them changes.
    std::mutex mutex;
    std::condition_variable changed;
    // Grows and is not set back, so a test notes the value beforehand and waits for a larger one.
    int streamErrors = 0;
    // The transparent comparison lets contains() look up a string_view without building a string.
    // Tokens are not removed, so a test needs a new one for every run.
    std::set<std::string, std::less<>> released;
};

// Never destroyed: detached workers may still use it while the process ends.
Signals& signals() {
    // A local static is initialised once even when several threads arrive together, so workers and
    // tests share one object.
    static auto* shared = new Signals;
    return *shared;
}

// What the request's path asks for; any other path echoes the fields.
void testHandler(http::Cgi& cgi) {
    // A view into cgi.pathInfo, valid as long as that string is left alone, which holds for all
    // the branches below.
    std::string_view const path = cgi.pathInfo;
    if (path == "/chunked") {
        // Neither write is marked as the last, so on HTTP/1.1 the answer goes out in chunks, one
        // for each write.
        cgi.write("Hello, ");
        cgi.write("world");
    } else if (path == "/all") {
        // The second argument marks the end of the answer. Its length is then known before
        // anything is sent, which gives a Content-Length instead of chunks.
        cgi.write("Hello, world", true);
    } else if (path == "/nothing") {
    } else if (path == "/status") {
        // Set before the first write, because the status line leads the answer.
        cgi.setResponseStatus("404 Not Found");
        cgi.write("gone", true);
    } else if (path == "/throw-runtime") {
        throw std::runtime_error("boom");
    } else if (path == "/throw-logic") {
        throw std::logic_error("bug");
    } else if (path == "/throw-connection") {
        throw http::ConnectionError(ECONNRESET);
    } else if (path == "/begun-then-throw") {
        // This write has put the header block on its way, so the later exception can no longer be
        // turned into an error page.
        cgi.write("partial");
        throw std::runtime_error("late");
    } else if (path == "/ended-then-throw") {
        // The answer is complete before the throw; the exception is reported, but the client
        // notices nothing and the connection is kept.
        cgi.write("done", true);
        throw std::runtime_error("after");
    } else if (path == "/stream") {
        // Written over and over until write() throws: the loop has no other exit, so the client
        // has to break the connection.
        std::string const block(std::size_t{64} * 1024, 'x');
        try {
            for (;;)
                cgi.write(block);
        } catch (http::ConnectionError const&) {
            auto& shared = signals();
            {
                // The inner block releases the mutex before notify_all(), so a woken test does not
                // run straight into a held lock.
                std::lock_guard lock(shared.mutex);
                ++shared.streamErrors;
            }
            shared.changed.notify_all();
            // Passed on so that the server learns that the connection is gone and ends it;
            // swallowed here, the handler would seem to have finished normally.
            throw;
        }
    } else if (path.starts_with("/release/")) {
        auto& shared = signals();
        {
            std::lock_guard lock(shared.mutex);
            // 9 is the length of "/release/"; what follows is the token.
            shared.released.emplace(path.substr(9));
        }
        shared.changed.notify_all();
        cgi.write("released", true);
    } else if (path.starts_with("/wait/")) {
        auto& shared = signals();
        std::unique_lock lock(shared.mutex);
        // The predicate is checked before the first wait, so a release that came earlier is not
        // missed. "/wait/" is 6 characters long.
        bool const released =
            shared.changed.wait_for(lock, std::chrono::seconds(http_test::guardSeconds),
                                    [&] { return shared.released.contains(path.substr(6)); });
        // Writing may block on the socket, and other handlers need the mutex meanwhile.
        lock.unlock();
        // A wait that ran out gets a text of its own, so the test fails on a comparison and does
        // not hang.
        cgi.write(released ? "went on" : "nobody released it", true);
    } else {
        // A path that is not listed shows what the server passed to the handler, which lets tests
        // check host, path and remote address in one body.
        cgi.write("host=" + cgi.host + " path=" + cgi.pathInfo + " remote=" + cgi.remoteAddress,
                  true);
    }
}

// Connecting is the only sign that a server listens: true once each of
// `addresses` accepts a connection on `port`, false when `stillServing`
// turns false or the guard time runs out. `stillServing` is called before
// every attempt and makes the pause between them.
bool waitUntilListening(std::uint16_t port, std::vector<std::string> const& addresses,
                        std::function<bool()> const& stillServing) {
    // The steady clock is not moved by changes of the system time, so the guard time holds.
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(http_test::guardSeconds);
    while (std::chrono::steady_clock::now() < deadline && stillServing()) {
        try {
            // The connections are temporaries, closed at once. If a later address refuses, the
            // next round starts again from the first, so true means that one round reached them
            // all.
            for (auto const& address : addresses)
                Client(address, port);
            return true;
        } catch (platform::SystemError const& error) {
            // Refused means that nobody listens yet. Another error would not pass with waiting, so
            // it goes to the caller.
            if (error.errorNumber() != ECONNREFUSED) throw;
        }
    }
    return false;
}

// Starts serve() on a detached thread with the record `configure` makes
// for a free port, and returns the port once each of `probes` accepts a
// connection. serve() never returns: the server lives as long as the test
// program.
std::uint16_t startServing(std::function<http::RequestServer(std::uint16_t port)> const& configure,
                           std::vector<std::string> const& probes) {
    // A server on "localhost" needs the same port on both loopback addresses, so the choice of a
    // port has to consider ::1 too.
    bool const ipv6 = std::find(probes.begin(), probes.end(), "::1") != probes.end();
    // The free port may be taken by someone else before serve() binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint16_t const port = http_test::freePort(ipv6);
        // Shared with the detached thread, which may outlive this call; the last owner frees the
        // promise.
        auto failure = std::make_shared<std::promise<std::string>>();
        auto failed = failure->get_future();
        // configure() runs here, on the calling thread, while the capture is made. The thread owns
        // the record, because serve() goes on using it after this function has returned.
        std::thread([server = configure(port), failure] {
            try {
                http::serve(server, testHandler);
            } catch (std::exception const& error) {
                // An exception that left the thread's function would end the whole test program,
                // so its text is handed over through the promise.
                failure->set_value(error.what());
            }
        }).detach();
        // The wait on a failure is the pause between attempts.
        if (waitUntilListening(port, probes, [&failed] {
                // Gives two milliseconds to each check. Ready means that serve() has failed; a
                // timeout means that it is still running and another connection attempt is worth
                // making.
                return failed.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready;
            }))
            return port;
        // No failure was recorded, so the wait ended because the guard time ran out. A second
        // attempt would likely just take that long again.
        if (failed.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("the server did not start listening");
        // Only a port lost between freePort() and the bind leads to another attempt; any other
        // text is a real failure. get() may be called once on a future, hence the copy in `why`.
        if (std::string const why = failed.get();
            why != "Unable to bind socket: Address already in use")
            throw std::runtime_error("serve failed: " + why);
    }
    throw std::runtime_error("no free port found for a server");
}

struct RunningServer {
    std::uint16_t port;
    bool ipv6;  // whether it also listens on ::1
};

// Braces give the fields not set here their defaults. The caller supplies the whole address,
// scheme and port included.
http::RequestServer listeningOn(std::string const& address, int threads) {
    http::RequestServer server{};
    server.listenSpec.push_back(address);
    server.numberOfThreads = threads;
    return server;
}

// The server of most tests: on "localhost" when the machine has an IPv6
// loopback, else on 127.0.0.1.
RunningServer const& server() {
    // The lambda runs on the first call and later calls return the same record. If it throws, the
    // static stays uninitialised and the next call tries again.
    static RunningServer const running = [] {
        bool const ipv6 = http_test::hasIpv6Loopback();
        std::string const host = ipv6 ? "localhost" : "127.0.0.1";
        // Both addresses are probed with IPv6, since a listener on one of them says nothing about
        // the other.
        std::uint16_t const port = startServing(
            [&host](std::uint16_t free) {
                return listeningOn("http://" + host + ":" + std::to_string(free), workers);
            },
            ipv6 ? std::vector<std::string>{"127.0.0.1", "::1"}
                 : std::vector<std::string>{"127.0.0.1"});
        return RunningServer{port, ipv6};
    }();
    return running;
}

// The first use starts the shared server, so a test may connect without any preparation.
Client connect(std::string_view address = "127.0.0.1") {
    return Client(address, server().port);
}

// The answers of the test handler's paths.
std::string helloAll() {
    return completeAnswer("Hello, world");
}
// Chunk sizes are hexadecimal: 7 for "Hello, ", 5 for "world", then the zero chunk and the empty
// line that end the answer.
std::string helloChunked() {
    return headerBlock("200 OK", chunkedFraming) + "7\r\nHello, \r\n5\r\nworld\r\n0\r\n\r\n";
}
// 21 in hexadecimal is 33, the length of the sentence; the same page sent with a Content-Length
// therefore says 33.
std::string errorPage() {
    return headerBlock("500 Internal Server Error", chunkedFraming, "text/html") +
           "21\r\nAn unexpected error has occurred.\r\n0\r\n\r\n";
}

// What the server sends when it could not read a request, so no handler has run. The text is spelt
// out in full: just two fields, and no Date among them.
std::string refusal(std::string_view status) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Length: 33\r\nConnection: close\r\n\r\nAn unexpected error has occurred.";
}

// Each request has a second one behind it, answered only when the
// connection survived the first; the second asks to close, so what the
// client receives is the whole story.
TEST(Serve, WhatLeavesTheHandler) {
    struct Case {
        char const* path;
        std::string answer;
        // Whether the connection outlives the first answer; if so, helloAll() is expected after
        // it.
        bool keeps;
        char const* standardError;
    };
    Case const cases[] = {
        // A fatal error, first: the cases after it show the process survived.
        {"/throw-logic", errorPage(), true, "std::logic_error: bug\n"},
        {"/chunked", helloChunked(), true, ""},
        {"/all", helloAll(), true, ""},
        {"/nothing", completeAnswer(""), true, ""},
        {"/status", headerBlock("404 Not Found", lengthFraming(4)) + "gone", true, ""},
        {"/throw-runtime", errorPage(), true, "std::runtime_error: boom\n"},
        // Begun: no error page, and no last chunk to pass for a whole answer.
        {"/begun-then-throw", headerBlock("200 OK", chunkedFraming) + "7\r\npartial\r\n", false,
         "std::runtime_error: late\n"},
        {"/ended-then-throw", completeAnswer("done"), true, "std::runtime_error: after\n"},
        {"/throw-connection", "", false, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // Connecting comes before the capture, so that starting the shared server, if this is the
        // first test, is not part of what is captured.
        Client client = connect();
        StderrCapture standardError;
        // Read before the request is sent, so no date in the answers can be earlier than this.
        std::time_t const before = std::time(nullptr);
        client.send(std::string("GET ") + c.path +
                    " HTTP/1.1\r\nHost: h\r\n\r\n"
                    "GET /all HTTP/1.1\r\nConnection: close\r\n\r\n");
        // Reading to the end shows a missing answer as well as one too many. For
        // "/begun-then-throw" the text must stop after the "partial" chunk, without the zero chunk
        // and without a second answer.
        EXPECT_EQ(maskDate(client.readToEnd(), before), c.answer + (c.keeps ? helloAll() : ""));
        // The capture ends right after the connection does, so the server must have written its
        // report before it closes.
        EXPECT_EQ(standardError.finish(), c.standardError);
    }
}

TEST(Serve, KeepAliveAndClose) {
    struct Case {
        char const* name;
        char const* request;
        std::string answer;
        bool keeps;
    };
    // HTTP/1.0 has no chunked coding, so "/chunked" is answered there with both writes together
    // and a Content-Length of 12. A HEAD gets the header block that the same GET would get, and no
    // body. An answer of completeAnswer(..., true) is the one expected when keep-alive was asked
    // for.
    Case const cases[] = {
        {"HTTP/1.1 keeps by default", "GET /all HTTP/1.1\r\nHost: h\r\n\r\n", helloAll(), true},
        {"close", "GET /all HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", helloAll(), false},
        {"close, chunked", "GET /chunked HTTP/1.1\r\nConnection: close\r\n\r\n", helloChunked(),
         false},
        // Only the exact value "close" ends the connection.
        {"Close in another case", "GET /all HTTP/1.1\r\nConnection: Close\r\n\r\n", helloAll(),
         true},
        {"keep-alive asked", "GET /all HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
         completeAnswer("Hello, world", true), true},
        {"keep-alive inside a list, any case",
         "GET /all HTTP/1.1\r\nConnection: x, KEEP-ALIVE\r\n\r\n",
         completeAnswer("Hello, world", true), true},
        {"keep-alive asked, nothing written",
         "GET /nothing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", completeAnswer("", true), true},
        {"keep-alive asked, chunked: no Connection line",
         "GET /chunked HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", helloChunked(), true},
        {"HTTP/1.0 closes, complete answer", "GET /chunked HTTP/1.0\r\n\r\n", helloAll(), false},
        {"HTTP/1.0 keep-alive", "GET /chunked HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         completeAnswer("Hello, world", true), true},
        {"HTTP/1.0 error page", "GET /throw-runtime HTTP/1.0\r\n\r\n",
         headerBlock("500 Internal Server Error", lengthFraming(33), "text/html") +
             "An unexpected error has occurred.",
         false},
        {"HEAD, complete", "HEAD /all HTTP/1.1\r\n\r\n", headerBlock("200 OK", lengthFraming(12)),
         true},
        {"HEAD, chunked", "HEAD /chunked HTTP/1.1\r\n\r\n", headerBlock("200 OK", chunkedFraming),
         true},
        {"HEAD, HTTP/1.0", "HEAD /chunked HTTP/1.0\r\n\r\n",
         headerBlock("200 OK", lengthFraming(12)), false},
    };
    // The error page's report is not this test's matter.
    StderrCapture standardError;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = connect();
        std::time_t const before = std::time(nullptr);
        client.send(c.request);
        // The answer to a HEAD may announce 12 bytes that never follow; without this flag the
        // client would wait for them.
        bool const toHead = std::string_view(c.request).starts_with("HEAD");
        EXPECT_EQ(maskDate(client.readAnswer(toHead), before), c.answer);
        // Only a connection kept answers the next request (a closed one
        // would end after the idle time too, so its end alone shows little).
        client.send("GET /all HTTP/1.1\r\nConnection: close\r\n\r\n");
        // The first answer has been read already, so what is left is the second one, or nothing if
        // the server closed.
        EXPECT_EQ(maskDate(client.readToEnd(), before), c.keeps ? helloAll() : "");
    }
}

TEST(Serve, UnreadableRequestsAreRefusedAndClosed) {
    struct Case {
        char const* name;
        char const* request;
        std::string answer;
        // The HTTP/2 preface is refused without a report on standard error, the other requests
        // with one.
        bool reported;
    };
    // In the last case the first request is whole and gets its answer. The refusal that follows
    // affects the bytes after it, not what was already served.
    Case const cases[] = {
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         refusal("505 HTTP Version Not Supported"), false},
        {"unknown method", "FOO / HTTP/1.1\r\nHost: h\r\n\r\n", refusal("400 Bad Request"), true},
        {"method in another case", "get / HTTP/1.1\r\nHost: h\r\n\r\n", refusal("400 Bad Request"),
         true},
        {"header line without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n",
         refusal("400 Bad Request"), true},
        {"after an answered request", "GET /all HTTP/1.1\r\n\r\nGET\r\n\r\n",
         helloAll() + refusal("400 Bad Request"), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = connect();
        StderrCapture standardError;
        std::time_t const before = std::time(nullptr);
        client.send(c.request);
        EXPECT_EQ(maskDate(client.readToEnd(), before), c.answer);
        std::string const reported = standardError.finish();
        if (c.reported) {
            // The type name up to the "@" and the final newline are compared, and the text between
            // them is left open.
            EXPECT_THAT(reported, ::testing::StartsWith("http::BadRequest@"));
            EXPECT_THAT(reported, ::testing::EndsWith("\n"));
        } else {
            EXPECT_EQ(reported, "");
        }
    }
}

// A client that stops in the middle of a request is not refused with a 400 either: the server
// closes without a word, and earlier answers stand.
TEST(Serve, RequestCutShortGetsNoAnswer) {
    struct Case {
        char const* name;
        char const* sent;
        std::string answer;
    };
    // The chunked case holds one whole chunk but not the zero chunk, so its body has not ended.
    // Blank lines alone do not begin a request.
    Case const cases[] = {
        {"nothing", "", ""},
        {"blank lines only", "\r\n\r\n", ""},
        {"inside the request line", "GET /all HTT", ""},
        {"inside the header block", "GET /all HTTP/1.1\r\nHost: h\r\n", ""},
        {"inside a body", "POST /all HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
        {"inside a chunked body",
         "POST /all HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", ""},
        {"after an answered request", "GET /all HTTP/1.1\r\n\r\nGET /all HTTP/1.1\r\n", helloAll()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = connect();
        StderrCapture standardError;
        std::time_t const before = std::time(nullptr);
        client.send(c.sent);
        // Closes the sending side alone, so the server sees the end of the input while the client
        // can still receive an answer that should not come.
        client.halfClose();
        EXPECT_EQ(maskDate(client.readToEnd(), before), c.answer);
        EXPECT_EQ(standardError.finish(), "");
    }
}

TEST(Serve, SilentConnectionsCloseAfterTheIdleTime) {
    using Clock = std::chrono::steady_clock;
    StderrCapture standardError;
    // All three wait at once, so the test takes the idle time only once.
    Client fresh = connect();
    auto const freshSince = Clock::now();
    Client insideRequest = connect();
    // The empty line is missing, so the server keeps waiting inside the header block.
    insideRequest.send("GET /all HTTP/1.1\r\nHost: h\r\n");
    auto const insideSince = Clock::now();
    Client afterAnswer = connect();
    afterAnswer.send("GET /all HTTP/1.1\r\n\r\n");
    // Reading the answer first makes sure that the wait measured afterwards lies between two
    // requests.
    afterAnswer.readAnswer();
    auto const afterSince = Clock::now();

    // The connections are read in the order they were opened. One that closes during an earlier
    // read is noted late, which makes its measured time longer and so cannot break the lower
    // bound.
    EXPECT_EQ(fresh.readToEnd(), "");
    auto const freshClosed = Clock::now();
    EXPECT_EQ(insideRequest.readToEnd(), "");
    auto const insideClosed = Clock::now();
    EXPECT_EQ(afterAnswer.readToEnd(), "");
    auto const afterClosed = Clock::now();
    EXPECT_EQ(standardError.finish(), "");

    // Only a lower bound, which a slow machine cannot break: the server's
    // clock for each connection starts before ours.
    auto const least = std::chrono::seconds(http::idleTimeoutSeconds - 1);
    // Each wait may fall one second short of idleTimeoutSeconds. A server that closes at once, or
    // well before its time, fails here.
    EXPECT_GE(freshClosed - freshSince, least);
    EXPECT_GE(insideClosed - insideSince, least);
    EXPECT_GE(afterClosed - afterSince, least);
}

// The stream holds bodies that look like requests, so a body taken for a
// request shows up as an extra answer. Sent whole and a byte at a time.
TEST(Serve, PipelinedRequestsAreAnsweredInOrder) {
    // The body of the second and third requests, itself a complete request of 23 bytes. Were a
    // body not skipped, an answer for "/bogus" would appear.
    std::string const bogus = "GET /bogus HTTP/1.1\r\n\r\n";
    char chunkSize[8];
    // Chunk sizes are written in hexadecimal, so the 23 bytes become "17"; the Content-Length of
    // the second request uses the decimal form.
    std::snprintf(chunkSize, sizeof chunkSize, "%zx", bogus.size());
    std::string const requests =
        "GET /first?x HTTP/1.1\r\nHost: h\r\n\r\n"
        "POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: " +
        std::to_string(bogus.size()) + "\r\n\r\n" + bogus +
        "POST /third HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkSize +
        "\r\n" + bogus +
        "\r\n0\r\n\r\n"
        // Blank lines before a request line are skipped.
        "\r\n"
        "HEAD /chunked HTTP/1.1\r\n\r\n"
        "GET /fourth HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    for (bool const byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "a byte at a time" : "in one send");
        Client client = connect();
        std::string const remote = " remote=" + client.localAddress();
        std::time_t const before = std::time(nullptr);
        // One byte in each send gives the server the chance to see the input end at almost any
        // place, including inside a chunk line or between CR and LF.
        if (byteByByte) {
            for (char const byte : requests)
                client.send(std::string_view(&byte, 1));
        } else {
            client.send(requests);
        }
        std::string answers;
        // The first three answers have bodies. The fourth belongs to a HEAD and is read without
        // one, and the last is read to the end because its request asks to close.
        for (int i = 0; i < 3; ++i)
            answers += client.readAnswer();
        answers += client.readAnswer(true);
        answers += client.readToEnd();
        EXPECT_EQ(maskDate(answers, before), completeAnswer("host=h path=/first" + remote) +
                                                 completeAnswer("host=h path=/second" + remote) +
                                                 completeAnswer("host=h path=/third" + remote) +
                                                 headerBlock("200 OK", chunkedFraming) +
                                                 completeAnswer("host=h path=/fourth" + remote));
    }
}

// More requests than one receive takes, so that some are split across the
// receive buffer's refills.
TEST(Serve, ManyPipelinedRequestsAcrossReceives) {
    constexpr int count = 1000;
    std::string requests;
    // The padding runs from 0 to 96 bytes and then starts again, so requests differ in length and
    // the receive boundaries fall at changing places within them.
    for (int i = 0; i < count; ++i)
        requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nX-Padding: " +
                    std::string(static_cast<std::size_t>(i % 97), 'p') + "\r\n\r\n";
    requests += "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n";
    Client client = connect();
    // The answers outgrow the socket buffers; send and read at once.
    std::string sendFailure;
    // Exceptions are kept in sendFailure, because one leaving the thread would end the program. A
    // jthread joins when it is destroyed, so leaving the test early is no problem for the
    // references it holds.
    std::jthread sender([&client, &requests, &sendFailure] {
        try {
            client.send(requests);
        } catch (std::exception const& error) {
            sendFailure = error.what();
        }
    });
    std::string const remote = " remote=" + client.localAddress();
    for (int i = 0; i < count; ++i) {
        std::string const answer = client.readAnswer();
        // These requests have no Host field, hence the empty host. The number in the path shows
        // whether an answer was lost, doubled or out of order.
        std::string const expected = "host= path=/" + std::to_string(i) + remote;
        if (!answer.ends_with("\r\n\r\n" + expected)) {
            ADD_FAILURE() << "answer " << i << ": " << answer;
            // After one wrong answer those behind it would most likely be wrong too, so the first
            // is enough.
            break;
        }
    }
    EXPECT_THAT(client.readToEnd(), ::testing::EndsWith("\r\n\r\nhost= path=/last" + remote));
    // Joined here and not left to the destructor: sendFailure may be read only once the thread has
    // finished writing it.
    sender.join();
    EXPECT_EQ(sendFailure, "");
}

TEST(Serve, RequestFieldsOnOneConnection) {
    struct Case {
        char const* name;
        char const* request;
        char const* body;  // "{remote}" stands for the client's address
    };
    // In this order, so that values of one request must not stay for the next.
    Case const cases[] = {
        {"Host with port, letter case kept", "GET / HTTP/1.1\r\nHost: Site.Example:9000\r\n\r\n",
         "host=Site.Example:9000 path=/ remote={remote}"},
        {"first Host counts", "GET /p HTTP/1.1\r\nHost: first\r\nHost: second\r\n\r\n",
         "host=first path=/p remote={remote}"},
        {"last X-Forwarded-Host, wherever it stands",
         "GET /p HTTP/1.1\r\nX-Forwarded-Host: f1\r\nHost: h\r\nx-forwarded-host: f2\r\n\r\n",
         "host=f2 path=/p remote={remote}"},
        {"last X-Forwarded-For as sent",
         "GET /p HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 10.0.0.1\r\n"
         "X-FORWARDED-FOR:  192.0.2.7, 198.51.100.9 \r\n\r\n",
         "host=h path=/p remote=192.0.2.7, 198.51.100.9"},
        {"no Host", "GET /p HTTP/1.1\r\n\r\n", "host= path=/p remote={remote}"},
        {"target cut at the first ?, not decoded",
         "GET /a%20b/../c?x=1?y HTTP/1.1\r\nHost: h\r\n\r\n",
         "host=h path=/a%20b/../c remote={remote}"},
        {"absolute form", "GET http://h:9000/p?q HTTP/1.1\r\nHost: h\r\n\r\n",
         "host=h path=http://h:9000/p remote={remote}"},
    };
    // One connection for all cases. A host or a forwarded address left over from the request
    // before would show in the next body.
    Client client = connect();
    std::string const remote = client.localAddress();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        // "{remote}" is 8 characters long. The case with X-Forwarded-For has no placeholder: its
        // body names the field's value, trimmed at both ends, in place of the client's address.
        if (auto const at = body.find("{remote}"); at != std::string::npos)
            body.replace(at, 8, remote);
        std::time_t const before = std::time(nullptr);
        client.send(c.request);
        EXPECT_EQ(maskDate(client.readAnswer(), before), completeAnswer(body));
    }
}

TEST(Serve, BothLoopbackListenersOfLocalhost) {
    std::vector<std::string> addresses{"127.0.0.1"};
    if (server().ipv6) addresses.push_back("::1");
    for (auto const& address : addresses) {
        SCOPED_TRACE(address);
        Client client = connect(address);
        std::string const remote = client.localAddress();
        // An IPv6 address stands in brackets, as its own colons could not be told from the one
        // before the port.
        EXPECT_THAT(remote, ::testing::StartsWith(address == "::1" ? "[::1]:" : "127.0.0.1:"));
        std::time_t const before = std::time(nullptr);
        client.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(maskDate(client.readToEnd(), before),
                  completeAnswer("host=h path=/ remote=" + remote));
    }
    // Comes last, so the IPv4 half has run by then; the skip records that the other half was left
    // out.
    if (!server().ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";
}

// The body is dropped as it arrives; were it kept, this would need the
// memory of it, and were its end misplaced, the next request would fail.
TEST(Serve, LargeChunkedBodyIsDiscarded) {
    constexpr std::size_t chunk = std::size_t{1024} * 1024;
    // 256 chunks of 1 MiB make a body of 256 MiB.
    constexpr int chunks = 256;
    Client client = connect();
    std::string const remote = client.localAddress();
    std::time_t const before = std::time(nullptr);
    client.send("POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 100000 in hexadecimal is 1048576, the size of the chunk. The string is built once and sent
    // again for every chunk.
    std::string const framedChunk = "100000\r\n" + std::string(chunk, 'b') + "\r\n";
    for (int i = 0; i < chunks; ++i)
        client.send(framedChunk);
    // The end of the body and the next request travel in one send, so the server has to stop
    // exactly at the empty line.
    client.send("0\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(maskDate(client.readToEnd(), before),
              completeAnswer("host=h path=/big remote=" + remote) +
                  completeAnswer("host=h path=/after remote=" + remote));
}

// More vanishing clients than workers: a worker left stuck by one would
// leave the later ones unserved.
TEST(Serve, ClientResettingWhileTheHandlerWritesEndsOnlyItsConnection) {
    StderrCapture standardError;
    auto& shared = signals();
    // Nine rounds against four workers: if each round cost a worker, none would be left after the
    // fourth.
    for (int i = 0; i < 2 * workers + 1; ++i) {
        SCOPED_TRACE(i);
        // Read before the request goes out. Read later, the error of this round might already be
        // counted, and the wait below would not end.
        int const seen = [&shared] {
            std::lock_guard lock(shared.mutex);
            return shared.streamErrors;
        }();
        Client client = connect();
        client.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        // Waits for the first bytes of the stream, so the reset hits a handler that is already
        // writing.
        client.receiveSome();
        client.reset();
        std::unique_lock lock(shared.mutex);
        // A count above `seen` means that the handler's write failed and threw ConnectionError.
        // ASSERT stops the test here, as further rounds would each take the whole guard time.
        ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(http_test::guardSeconds),
                                            [&] { return shared.streamErrors > seen; }));
    }
    Client client = connect();
    std::time_t const before = std::time(nullptr);
    client.send("GET /all HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(maskDate(client.readToEnd(), before), helloAll());
    // A client that goes away is not an error of the server, so nothing may be reported for the
    // nine resets.
    EXPECT_EQ(standardError.finish(), "");
}

// Handlers that wait for another connection's request: with one connection
// at a time, or fewer workers than asked for, they would wait in vain.
TEST(Serve, WorkersServeConnectionsSideBySide) {
    // Released tokens stay in Signals, so a repeated run of this test in the same process needs a
    // token of its own; with an old one the handlers would not wait at all.
    static int run = 0;
    std::string const token = std::to_string(++run);
    std::time_t const before = std::time(nullptr);
    std::vector<Client> waiting;
    // Three handlers wait and hold three of the four workers, which leaves the fourth for the
    // request that releases them.
    for (int i = 0; i < workers - 1; ++i) {
        waiting.push_back(connect());
        waiting.back().send("GET /wait/" + token + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    }
    Client releasing = connect();
    releasing.send("GET /release/" + token + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Read first: this answer shows that a worker was free while the others waited.
    EXPECT_EQ(maskDate(releasing.readToEnd(), before), completeAnswer("released"));
    // "nobody released it" would come here from a handler whose wait ran out.
    for (auto& client : waiting)
        EXPECT_EQ(maskDate(client.readToEnd(), before), completeAnswer("went on"));
}

TEST(Serve, ListenAddressForms) {
    struct Case {
        char const* name;
        std::function<http::RequestServer(std::uint16_t)> configure;
        std::vector<std::string> addresses;
    };
    // Returns a function that builds the record once the port is known. The captured pointers
    // refer to string literals, which last as long as the program.
    auto listening = [](char const* prefix, char const* suffix) {
        return [prefix, suffix](std::uint16_t port) {
            return listeningOn(prefix + std::to_string(port) + suffix, 1);
        };
    };
    // The other way to name an address: the host and port fields are set and listenSpec stays
    // empty.
    auto hostAndPort = [](char const* host) {
        return [host](std::uint16_t port) {
            http::RequestServer server{};
            server.listeningHost = host;
            server.listeningPort = port;
            server.numberOfThreads = 1;
            return server;
        };
    };
    bool const ipv6 = http_test::hasIpv6Loopback();
    std::vector<Case> cases{
        {"trailing slash", listening("http://127.0.0.1:", "/"), {"127.0.0.1"}},
        {"listening host and port", hostAndPort("127.0.0.1"), {"127.0.0.1"}},
    };
    if (ipv6) {
        cases.push_back({"IPv6 literal", listening("http://[::1]:", ""), {"::1"}});
        // An empty host with a port stands for localhost, so both loopback addresses are expected
        // to answer.
        cases.push_back({"listening port alone: localhost", hostAndPort(""), {"127.0.0.1", "::1"}});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves a server with one worker behind, which runs until the program ends.
        std::uint16_t const port = startServing(c.configure, c.addresses);
        for (auto const& address : c.addresses) {
            Client client(address, port);
            std::time_t const before = std::time(nullptr);
            client.send("GET /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(maskDate(client.readToEnd(), before),
                      completeAnswer("host=h path=/p remote=" + client.localAddress()));
        }
    }
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";
}

// The ids the serving process runs with, as a handler sees them.
void identityHandler(http::Cgi& cgi) {
    gid_t groups[64];
    // With more than 64 groups getgroups() returns -1; the loop below then adds nothing and the
    // list looks empty.
    int const count = ::getgroups(64, groups);
    // Real and effective ids are both shown, as a drop that changed just the effective one could
    // be undone.
    std::string identity = "uid=" + std::to_string(::getuid()) + "/" + std::to_string(::geteuid()) +
                           " gid=" + std::to_string(::getgid()) + "/" +
                           std::to_string(::getegid()) + " groups=";
    for (int i = 0; i < count; ++i)
        identity += (i == 0 ? "" : ",") + std::to_string(groups[i]);
    cgi.write(identity, true);
}

// A server in a forked process of its own, for what must not touch the
// test program: its ids, its limits. `prepare` runs in that process before
// serve(). It is killed and reaped when this goes.
class ForkedServer {
public:
    ForkedServer(std::function<void(http::RequestServer&)> const& prepare, http::Handler handler) {
        // The free port may be taken by someone else before serve() binds it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = http_test::freePort(false);
            // Output still in stdio buffers would be copied into the child and might be written
            // twice.
            std::fflush(nullptr);
            pid_ = ::fork();
            if (pid_ < 0) throw platform::SystemError("fork", errno);
            // The child does not leave this block: serve() does not return, and a failure ends in
            // _exit(1). That call skips exit handlers and static destructors, which belong to the
            // test program, and no test code runs on in the child.
            if (pid_ == 0) {
                http::RequestServer server =
                    listeningOn("http://127.0.0.1:" + std::to_string(port_), 2);
                try {
                    prepare(server);
                    http::serve(server, handler);
                } catch (...) {
                }
                ::_exit(1);
            }
            // The pause and the check of the child happen in one call, so a child that failed to
            // bind ends the wait at once rather than after the guard time.
            if (waitUntilListening(port_, {"127.0.0.1"}, [this] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    return running();
                }))
                return;
            // Reaps the failed child before pid_ is overwritten by the next attempt.
            stop();
        }
        throw std::runtime_error("no forked server started listening");
    }
    // A copy would hold the same process id, and both destructors would kill and reap it.
    ForkedServer(ForkedServer const&) = delete;
    ForkedServer& operator=(ForkedServer const&) = delete;
    ~ForkedServer() { stop(); }

    std::uint16_t port() const { return port_; }

    bool running() {
        int status;
        // With WNOHANG waitpid() returns 0 while the child runs, its id once it has ended and -1
        // on an error; the last two both count as not running.
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // Counts the entries of the child's fd directory in /proc, one for each open descriptor. This
    // needs Linux and the right to look into the child.
    std::size_t openDescriptors() const {
        auto const listed =
            std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd");
        return static_cast<std::size_t>(std::distance(begin(listed), end(listed)));
    }

    // Reads until the server closes, so the request should ask for that; otherwise the call lasts
    // until the idle time is over.
    std::string answer(std::string const& request) {
        Client client("127.0.0.1", port_);
        client.send(request);
        return client.readToEnd();
    }

private:
    void stop() {
        // kill() with 0 or -1 would signal a whole group of processes or all that it may reach, so
        // without a child nothing is sent. It also makes a second call harmless.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        // Set after the blocking waitpid(), when the child is gone and its sockets are closed.
        pid_ = -1;
    }

    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST(Serve, DropsPrivilegesBeforeServing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can drop privileges";
    struct Case {
        char const* name;
        std::uint32_t uid;
        std::uint32_t gid;
        char const* identity;
    };
    // An id of 0 means that no change is asked for. Setting either one also empties the
    // supplementary groups, as both single cases show, while "neither" keeps 0 and 4.
    Case const cases[] = {
        {"user and group", 65534, 65534, "uid=65534/65534 gid=65534/65534 groups="},
        {"user alone: the group stays, root's other groups go", 65534, 0,
         "uid=65534/65534 gid=0/0 groups="},
        {"group alone", 0, 65534, "uid=0/0 gid=65534/65534 groups="},
        {"neither", 0, 0, "uid=0/0 gid=0/0 groups=0,4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Started with the supplementary groups root usually has.
        ForkedServer server(
            [&c](http::RequestServer& configured) {
                // Set in the child before serve(), so the test program keeps its own groups. An
                // exception here ends the child, and the constructor then finds it not running.
                gid_t const rootGroups[] = {0, 4};
                if (::setgroups(2, rootGroups) != 0)
                    throw platform::SystemError("setgroups", errno);
                configured.privilegesDropToUid = c.uid;
                configured.privilegesDropToGid = c.gid;
            },
            identityHandler);
        std::time_t const before = std::time(nullptr);
        EXPECT_EQ(maskDate(server.answer("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"), before),
                  completeAnswer(c.identity));
    }
}

// More clients than the server has descriptors for: those it cannot accept
// wait in the backlog, and once the others have gone it serves again.
TEST(Serve, RunningOutOfDescriptorsOnlyDelaysConnections) {
    constexpr std::size_t limit = 32;
    ForkedServer server(
        [](http::RequestServer&) {
            // Only the server's own descriptors count towards the limit.
            ::close_range(3, ~0U, 0);
            // The soft and the hard limit are both lowered, so the server cannot raise its own
            // limit again.
            rlimit const few{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
                throw platform::SystemError("setrlimit", errno);
        },
        testHandler);
    {
        // The inner block ends the crowd: its clients close their connections there, before the
        // last request is made.
        std::vector<Client> crowd;
        // 64 clients against 32 descriptors. Those the server cannot accept still connect, because
        // the kernel completes the handshake for connections in the backlog.
        for (std::size_t i = 0; i < 2 * limit; ++i)
            crowd.emplace_back("127.0.0.1", server.port());
        auto const deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(http_test::guardSeconds);
        // Polls until the server has used up its descriptors; it also stops if the server dies or
        // the guard time passes, and the checks after it tell which.
        while (server.running() && server.openDescriptors() < limit &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(server.running()) << "the server ended at its descriptor limit";
        // Shows that the limit was really reached; without it the test could pass without having
        // run out of anything.
        ASSERT_EQ(server.openDescriptors(), limit);
    }
    std::time_t const before = std::time(nullptr);
    // This client stands behind whatever is left in the backlog, so an answer means that accepting
    // has resumed.
    EXPECT_EQ(maskDate(server.answer("GET /all HTTP/1.1\r\nConnection: close\r\n\r\n"), before),
              completeAnswer("Hello, world"));
    EXPECT_TRUE(server.running());
}

// Every field of the record in one line, so that a table can say it all.
std::string fields(http::RequestServer const& server) {
    std::string text = "listen=[";
    // The text ends with "[" just before the first address, which therefore gets no blank: two
    // addresses give "[a b]".
    for (auto const& address : server.listenSpec)
        text += (text.ends_with('[') ? "" : " ") + address;
    return text + "] host=" + server.listeningHost +
           " port=" + std::to_string(server.listeningPort) +
           " threads=" + std::to_string(server.numberOfThreads) +
           " uid=" + std::to_string(server.privilegesDropToUid) +
           " gid=" + std::to_string(server.privilegesDropToGid) +
           " fork=" + (server.useFork ? "yes" : "no");
}

TEST(ConfigureFromCommandLine, ReadsItsOptions) {
    using Args = std::vector<std::string>;
    struct Case {
        char const* name;
        Args args;
        char const* fields;
    };
    // Items that are not known options are passed over: "--port 8080" leaves port at 0. In the
    // third case "--listen" takes "--threads" as its value, so the 7 stands alone and threads
    // stays 0. An option at the very end without a value is ignored and raises nothing.
    Case const cases[] = {
        {"the service's own list",
         {"./main", "--listen", "http://localhost:9000"},
         "listen=[http://localhost:9000] host= port=0 threads=0 uid=0 gid=0 fork=no"},
        {"every --listen, in order",
         {"--listen", "http://127.0.0.1:1", "--port", "8080", "--listen", "http://[::1]:2"},
         "listen=[http://127.0.0.1:1 http://[::1]:2] host= port=0 threads=0 uid=0 gid=0 fork=no"},
        // What follows --listen is its value, whatever it looks like.
        {"a value that looks like an option",
         {"--listen", "--threads", "7"},
         "listen=[--threads] host= port=0 threads=0 uid=0 gid=0 fork=no"},
        {"host and port",
         {"./main", "--listening-host", "127.0.0.1", "--listening-port", "8080"},
         "listen=[] host=127.0.0.1 port=8080 threads=0 uid=0 gid=0 fork=no"},
        {"threads and privileges",
         {"--threads", "8", "--uid", "1000", "--gid", "100"},
         "listen=[] host= port=0 threads=8 uid=1000 gid=100 fork=no"},
        {"other items left alone",
         {"./main", "GET", "/", "--verbose"},
         "listen=[] host= port=0 threads=0 uid=0 gid=0 fork=no"},
        {"an option without its value",
         {"./main", "--listen"},
         "listen=[] host= port=0 threads=0 uid=0 gid=0 fork=no"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        http::RequestServer server{};
        server.configureFromCommandLine(c.args);
        EXPECT_EQ(fields(server), c.fields);
    }

    http::RequestServer appended{};
    // An address already in the record stays, and those from the command line come after it.
    appended.listenSpec.push_back("http://127.0.0.1:1");
    appended.configureFromCommandLine(Args{"--listen", "http://127.0.0.1:2"});
    EXPECT_EQ(appended.listenSpec, (Args{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
}

TEST(ConfigureFromCommandLine, RefusesMixedOptionsAndNonNumbers) {
    using Args = std::vector<std::string>;
    // The first two rows mix --listen with a listening option, in either order. The others are not
    // plain numbers in range: 65536 is one more than a 16-bit port can hold, and a sign, a leading
    // blank, trailing letters or an empty value are refused as well.
    Args const cases[] = {
        {"--listen", "http://localhost:9000", "--listening-host", "localhost"},
        {"--listening-port", "9000", "--listen", "http://localhost:9000"},
        {"--listening-port", "80x"},
        {"--listening-port", ""},
        {"--listening-port", "65536"},
        {"--threads", "many"},
        {"--uid", "-1"},
        {"--gid", " 100"},
    };
    for (auto const& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        http::RequestServer server{};
        EXPECT_THROW(server.configureFromCommandLine(args), platform::Error);
    }
}

struct ServeOutcome {
    // False in a default ServeOutcome, which is what a serve() that did not raise in time leaves.
    bool raised = false;
    bool ordinary = false;  // a platform::Error
    std::string message;
};

// serve() run where it must raise at once; a serve() that does not raise
// would never return, so it runs on a thread of its own with a guard.
ServeOutcome serveFailure(http::RequestServer const& server) {
    // Shared with the thread, which goes on after a timeout and may still set the value when this
    // function has returned.
    auto outcome = std::make_shared<std::promise<ServeOutcome>>();
    auto raised = outcome->get_future();
    std::thread([server, outcome] {
        try {
            http::serve(server, testHandler);
        } catch (platform::Error const& error) {
            outcome->set_value({true, true, error.what()});
        } catch (std::exception const& error) {
            outcome->set_value({true, false, error.what()});
        }
    }).detach();
    // On a timeout the thread is left running and the empty outcome says that nothing was raised.
    if (raised.wait_for(std::chrono::seconds(http_test::guardSeconds)) != std::future_status::ready)
        return {};
    return raised.get();
}

TEST(Serve, PortTakenRaisesBeforeServing) {
    if (!http_test::hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    // Each address of localhost is taken in turn, so the failure can come at the first listener or
    // after another one has been opened.
    for (char const* taken : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(taken);
        std::uint16_t const port = http_test::freePort(true);
        http::RequestServer server{};
        server.listenSpec.push_back("http://localhost:" + std::to_string(port));
        {
            // Holds the port until the inner block ends; released there, it leaves both addresses
            // free for the checks that follow, unless serve() kept a listener open.
            platform::Fd const holder = http_test::bindLoopback(taken, port, true);
            ASSERT_TRUE(holder);
            ServeOutcome const outcome = serveFailure(server);
            EXPECT_TRUE(outcome.ordinary);
            // startServing() compares with this same text to recognise a lost port, so a change of
            // it would have to be made there too.
            EXPECT_EQ(outcome.message, "Unable to bind socket: Address already in use");
        }
        // A listener opened before the failure is closed again.
        EXPECT_TRUE(http_test::bindLoopback("127.0.0.1", port, true));
        EXPECT_TRUE(http_test::bindLoopback("::1", port, true));
    }
    // Broken pipes are ignored only once serving starts.
    struct sigaction after {};
    ::sigaction(SIGPIPE, nullptr, &after);
    // Compared with the setting at the start of the test and not with the default, because a
    // server started by an earlier test in this process may already have changed it.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(Serve, RefusesWhatItDoesNotOffer) {
    struct Case {
        char const* name;
        http::RequestServer server;
    };
    auto listening = [](char const* address) {
        http::RequestServer server{};
        server.listenSpec.push_back(address);
        return server;
    };
    // The address is a valid one, so the refusal can only come from useFork.
    http::RequestServer forking = listening("http://127.0.0.1:1");
    forking.useFork = true;
    Case const cases[] = {
        {"nothing to listen on", http::RequestServer{}},
        {"scgi", listening("scgi://127.0.0.1:4000")},
        {"forking", forking},
        {"no port", listening("http://127.0.0.1")},
        {"not a numeric address", listening("http://example.invalid:80")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ServeOutcome const outcome = serveFailure(c.server);
        EXPECT_TRUE(outcome.raised);
        // Checked apart from `raised`, so a serve() that kept running and one that threw another
        // kind of exception fail in different ways; the message shows what was thrown.
        EXPECT_TRUE(outcome.ordinary) << outcome.message;
    }
}

}  // namespace
