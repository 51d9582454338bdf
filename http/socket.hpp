// The POSIX socket calls of the facility, each with its EINTR loop and an
// error that names the call: listening sockets, accepting, receiving with
// the idle deadline, sending. Nothing here knows HTTP.
#pragma once

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http {

// A send or receive on a client connection failed because the client went
// away; its message is the system's text alone. The facility closes the
// connection without a word when one reaches it.
class ConnectionError : public platform::SystemError {
public:
    explicit ConnectionError(int errorNumber, char const* file = __builtin_FILE(),
                             unsigned line = __builtin_LINE())
        : platform::SystemError("", errorNumber, file, line) {}
};

// How long a connection may stay silent, before or inside a request.
inline constexpr int idleTimeoutSeconds = 3;

// A listening TCP socket on a numeric IPv4 or IPv6 address ("127.0.0.1",
// "::1"); an IPv6 one accepts IPv6 only. Accepted sockets inherit
// TCP_NODELAY and the idle receive deadline from it. A failed bind raises
// "Unable to bind socket: <system text>".
platform::Fd listenOn(std::string const& address, std::uint16_t port);

struct Accepted {
    platform::Fd socket;
    std::string remoteAddress;  // "127.0.0.1:PORT" or "[::1]:PORT"
};

// Waits for a connection on any of the listening sockets, each given as a
// pollfd asking for POLLIN. Transient failures that concern only the
// connection being accepted are retried, and so, after a pause, is a
// listener that cannot be served for want of descriptors or memory; others
// raise.
Accepted acceptFrom(std::span<pollfd> listeners);

// Reads what is available, at most `size` bytes. Returns 0 when the
// connection ended: the peer closed or reset it, or it stayed silent for the
// idle deadline. Other failures raise ConnectionError.
std::size_t receiveSome(int socket, char* buffer, std::size_t size);

// Sends all of `bytes`. With `more`, the kernel may hold them back briefly
// to join the next send into one segment; the last send of an answer is
// never `more`. Raises ConnectionError when the client has gone away.
void sendAll(int socket, std::string_view bytes, bool more = false);

// Ends the sending side, so the client sees the end of the stream before
// the descriptor is closed.
void shutdownSending(int socket) noexcept;

}  // namespace http
