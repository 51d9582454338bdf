// What the facility's tests share: a blocking loopback client whose receive
// deadline is only a failure guard, the expected header block with its Date
// line masked, and a capture of standard error. Failures inside these
// helpers raise, which GoogleTest reports as a failure of the test.
#pragma once

#include "http/http_date.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http_test {

// Long enough for a sanitizer build on a loaded machine; reaching it means
// the facility failed to answer or to close.
inline constexpr int guardSeconds = 10;

inline std::string headerBlock(std::string_view status, std::string_view framing,
                               std::string_view contentType = "text/html; charset=utf-8") {
    std::string block = "HTTP/1.1 ";
    block += status;
    block +=
        "\r\nDate: <date>\r\n"
        "Cache-Control: private, no-cache=\"set-cookie\"\r\n"
        "Expires: 0\r\n"
        "Pragma: no-cache\r\n"
        "Content-Type: ";
    block += contentType;
    block += "\r\n";
    block += framing;
    block += "\r\n";
    return block;
}

inline constexpr std::string_view chunkedFraming = "Transfer-Encoding: chunked\r\n";

inline std::string lengthFraming(std::size_t length, bool keepAlive = false) {
    std::string framing = "Content-Length: " + std::to_string(length) + "\r\n";
    if (keepAlive) framing += "Connection: Keep-Alive\r\n";
    return framing;
}

// A complete 200 answer as the facility sends it for write(body, true).
inline std::string completeAnswer(std::string_view body, bool keepAlive = false) {
    return headerBlock("200 OK", lengthFraming(body.size(), keepAlive)) + std::string(body);
}

// Replaces the value of every Date line by "<date>" when it is the
// formatted form of a second from `before` until now, and by a visible
// "<bad date: ...>" otherwise, so that answers compare byte for byte. The
// end of the range is read here, after the answer has been received: as a
// second argument beside the read, it might be evaluated before it.
inline std::string maskDate(std::string answer, std::time_t before) {
    std::time_t const after = std::time(nullptr);
    constexpr std::string_view label = "\r\nDate: ";
    constexpr std::size_t dateLength = 29;
    for (std::size_t at = answer.find(label); at != std::string::npos;
         at = answer.find(label, at + 1)) {
        std::size_t const value = at + label.size();
        std::string const date = answer.substr(value, dateLength);
        bool inRange = false;
        for (std::time_t t = before; t <= after && !inRange; ++t)
            inRange = date == http::formatHttpDate(t);
        answer.replace(value, dateLength, inRange ? "<date>" : "<bad date: " + date + ">");
    }
    return answer;
}

inline void setTimeouts(int fd) {
    timeval const guard{guardSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard) != 0)
        throw platform::SystemError("setsockopt SO_RCVTIMEO/SO_SNDTIMEO", errno);
}

// Reads until the end of the stream; raises when the guard deadline passes
// first or the peer resets the connection.
inline std::string readToEnd(int fd) {
    std::string bytes;
    char block[64 * 1024];
    for (;;) {
        ssize_t const got = ::recv(fd, block, sizeof block, 0);
        if (got > 0) {
            bytes.append(block, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return bytes;
        } else if (errno != EINTR) {
            throw std::runtime_error(
                (errno == EAGAIN ? std::string("no end of stream within the guard deadline")
                                 : "recv: " + platform::systemText(errno)) +
                "; received so far: \"" + bytes + "\"");
        }
    }
}

inline bool hasIpv6Loopback() {
    platform::Fd probe{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return probe &&
           ::bind(probe.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
}

// A listening-capable socket address for "127.0.0.1" or "::1".
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = 0;
};

inline SocketAddress loopback(std::string_view address, std::uint16_t port) {
    SocketAddress result;
    if (address == "::1") {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(result.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        result.size = sizeof v6;
        result.family = AF_INET6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(result.storage);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        result.size = sizeof v4;
        result.family = AF_INET;
    }
    return result;
}

// A socket bound to the loopback address and port; an invalid Fd when the
// bind fails. With `listening`, it also listens (to hold a port taken).
inline platform::Fd bindLoopback(std::string_view address, std::uint16_t port,
                                 bool listening = false) {
    SocketAddress const where = loopback(address, port);
    platform::Fd socket{::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!socket) throw platform::SystemError("socket", errno);
    int const on = 1;
    if (where.family == AF_INET6)
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(socket.get(), reinterpret_cast<sockaddr const*>(&where.storage), where.size) != 0)
        return {};
    if (listening && ::listen(socket.get(), 16) != 0) throw platform::SystemError("listen", errno);
    return socket;
}

inline std::uint16_t boundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        throw platform::SystemError("getsockname", errno);
    return storage.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6 const&>(storage).sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in const&>(storage).sin_port);
}

// A port free on 127.0.0.1 and, with `onIpv6Too`, on ::1 as well, when
// this returns. Another process may take it before it is used.
inline std::uint16_t freePort(bool onIpv6Too) {
    for (;;) {
        platform::Fd const v4 = bindLoopback("127.0.0.1", 0);
        if (!v4) throw platform::SystemError("bind 127.0.0.1:0", errno);
        std::uint16_t const port = boundPort(v4.get());
        if (!onIpv6Too || bindLoopback("::1", port)) return port;
    }
}

class Client {
public:
    // Raises when the connection is refused.
    Client(std::string_view address, std::uint16_t port) {
        SocketAddress const where = loopback(address, port);
        socket_ = platform::Fd{::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (!socket_) throw platform::SystemError("socket", errno);
        setTimeouts(socket_.get());
        int const on = 1;
        ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int result;
        do {
            result = ::connect(socket_.get(), reinterpret_cast<sockaddr const*>(&where.storage),
                               where.size);
        } while (result != 0 && errno == EINTR);
        if (result != 0) throw platform::SystemError("connect", errno);
    }

    int fd() const noexcept { return socket_.get(); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t const sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                throw platform::SystemError("send", errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void halfClose() { ::shutdown(socket_.get(), SHUT_WR); }

    // Closes with a reset instead of an orderly end.
    void reset() {
        linger const abort{1, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        socket_.reset();
    }

    // "127.0.0.1:PORT" or "[::1]:PORT": how the server should name us.
    std::string localAddress() const {
        sockaddr_storage storage{};
        socklen_t size = sizeof storage;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&storage), &size);
        std::uint16_t const port = boundPort(socket_.get());
        char text[INET6_ADDRSTRLEN];
        if (storage.ss_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const&>(storage).sin6_addr, text,
                        sizeof text);
            return std::string("[") + text + "]:" + std::to_string(port);
        }
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const&>(storage).sin_addr, text,
                    sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }

    // At least one more byte; raises at the end of the stream or the guard.
    std::string_view receiveSome() {
        fill();
        return pending_;
    }

    // One answer, framed by its Content-Length or its chunks; an answer to
    // HEAD ends with its header block.
    std::string readAnswer(bool toHead = false) {
        std::size_t headerEnd;
        while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos)
            fill();
        std::size_t length = headerEnd + 4;
        std::string_view const header = std::string_view(pending_).substr(0, length);
        if (toHead) return take(length);
        constexpr std::string_view contentLength = "\r\nContent-Length: ";
        if (auto const at = header.find(contentLength); at != header.npos) {
            length += std::stoul(std::string(header.substr(at + contentLength.size())));
            while (pending_.size() < length)
                fill();
            return take(length);
        }
        if (header.find("\r\nTransfer-Encoding: chunked\r\n") == header.npos)
            throw std::runtime_error("answer without framing: \"" + pending_ + "\"");
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = pending_.find("\r\n", length)) == std::string::npos)
                fill();
            std::size_t const size =
                std::stoul(pending_.substr(length, lineEnd - length), nullptr, 16);
            length = lineEnd + 2 + size + 2;
            while (pending_.size() < length)
                fill();
            if (size == 0) return take(length);
        }
    }

    // What is left until the end of the stream.
    std::string readToEnd() {
        std::string rest = std::move(pending_);
        pending_.clear();
        return rest + http_test::readToEnd(socket_.get());
    }

private:
    void fill() {
        char block[16 * 1024];
        for (;;) {
            ssize_t const got = ::recv(socket_.get(), block, sizeof block, 0);
            if (got > 0) {
                pending_.append(block, static_cast<std::size_t>(got));
                return;
            }
            if (got < 0 && errno == EINTR) continue;
            std::string const why = got == 0          ? "end of stream"
                                    : errno == EAGAIN ? "guard deadline passed"
                                                      : "recv: " + platform::systemText(errno);
            throw std::runtime_error(why + " inside an answer; received: \"" + pending_ + "\"");
        }
    }

    std::string take(std::size_t length) {
        std::string answer = pending_.substr(0, length);
        pending_.erase(0, length);
        return answer;
    }

    platform::Fd socket_;
    std::string pending_;
};

// Redirects standard error (descriptor 2) into a memory file until
// finish(), which returns what was written meanwhile.
class StderrCapture {
public:
    StderrCapture()
        : saved_(::fcntl(2, F_DUPFD_CLOEXEC, 0)), file_(::memfd_create("stderr", MFD_CLOEXEC)) {
        if (!saved_ || !file_) throw platform::SystemError("capture stderr", errno);
        std::fflush(stderr);
        ::dup2(file_.get(), 2);
    }
    StderrCapture(StderrCapture const&) = delete;
    StderrCapture& operator=(StderrCapture const&) = delete;
    ~StderrCapture() { restore(); }

    std::string finish() {
        restore();
        std::string text;
        char block[4096];
        ssize_t got;
        while ((got = ::pread(file_.get(), block, sizeof block, static_cast<off_t>(text.size()))) >
               0)
            text.append(block, static_cast<std::size_t>(got));
        return text;
    }

private:
    void restore() {
        if (!restored_) {
            std::fflush(stderr);
            ::dup2(saved_.get(), 2);
            restored_ = true;
        }
    }

    platform::Fd saved_;
    platform::Fd file_;
    bool restored_ = false;
};

}  // namespace http_test
