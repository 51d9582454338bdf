// Socket set-up and I/O with EINTR loops; see socket.hpp.
#include "http/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace http {

namespace {

void setOption(int fd, int level, int name, void const* value, socklen_t size,
               char const* what) {
    if (::setsockopt(fd, level, name, value, size) != 0) throw platform::SystemError(what, errno);
}

void setFlag(int fd, int level, int name, char const* what) {
    int const on = 1;
    setOption(fd, level, name, &on, sizeof on, what);
}

std::string formatAddress(sockaddr_storage const& peer) {
    char text[INET6_ADDRSTRLEN];
    if (peer.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(peer);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return std::string("[") + text + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    auto const& v4 = reinterpret_cast<sockaddr_in const&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

// accept4 failures that concern only the connection in hand (see accept(2)):
// the next connection may well succeed.
bool onlyThisConnectionFailed(int error) {
    switch (error) {
        case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

// accept4 failures for want of descriptors or kernel memory. The connection
// stays in the backlog, and every connection that ends gives back what the
// next one needs: the listener is tried again after a pause, where raising
// would end the service for every client.
bool shortOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Long enough that a listener which stays ready while resources are short
// does not keep a processor busy, short next to a client's patience.
constexpr std::chrono::milliseconds shortOfResourcesPause{10};

}  // namespace

platform::Fd listenOn(std::string const& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        family = v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        throw platform::Error("Not a numeric listening address: " + address);
    }

    // Non-blocking, so that a connection reset between poll and accept4
    // cannot leave the accepting thread blocked on one listener.
    platform::Fd listener{::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!listener) throw platform::SystemError("Unable to create socket", errno);
    int const fd = listener.get();
    setFlag(fd, SOL_SOCKET, SO_REUSEADDR, "setsockopt SO_REUSEADDR");
    if (family == AF_INET6) setFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY, "setsockopt IPV6_V6ONLY");
    // Answers are written in two pieces (header with first chunk, last
    // chunk); Nagle's algorithm would hold the second back for the client's
    // delayed acknowledgement.
    setFlag(fd, IPPROTO_TCP, TCP_NODELAY, "setsockopt TCP_NODELAY");
    timeval const idle{idleTimeoutSeconds, 0};
    setOption(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle, "setsockopt SO_RCVTIMEO");
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&storage), size) != 0)
        throw platform::SystemError("Unable to bind socket", errno);
    if (::listen(fd, SOMAXCONN) != 0) throw platform::SystemError("Unable to listen", errno);
    return listener;
}

Accepted acceptFrom(std::span<pollfd> listeners) {
    for (;;) {
        if (::poll(listeners.data(), listeners.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw platform::SystemError("poll on listening sockets", errno);
        }
        for (auto& listener : listeners) {
            if (listener.revents == 0) continue;
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            int const fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &size,
                                     SOCK_CLOEXEC);
            if (fd < 0) {
                if (onlyThisConnectionFailed(errno)) continue;
                if (shortOfResources(errno)) {
                    std::this_thread::sleep_for(shortOfResourcesPause);
                    continue;
                }
                throw platform::SystemError("accept4", errno);
            }
            return {platform::Fd{fd}, formatAddress(peer)};
        }
    }
}

std::size_t receiveSome(int socket, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t const got = ::recv(socket, buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:  // the idle deadline passed
            case ECONNRESET:
            case ETIMEDOUT:
                return 0;
            default:
                throw ConnectionError(errno);
        }
    }
}

void sendAll(int socket, std::string_view bytes, bool more) {
    int const flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!bytes.empty()) {
        ssize_t const sent = ::send(socket, bytes.data(), bytes.size(), flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw ConnectionError(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void shutdownSending(int socket) noexcept { ::shutdown(socket, SHUT_WR); }

}  // namespace http
