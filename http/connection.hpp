// One client connection, from its first byte to its close: read a request,
// hand it to the handler, complete the answer, decide on keep-alive, and deal
// with whatever left the handler. Accepting and threads are the server's.
#pragma once

#include "http/cgi.hpp"
#include "platform/fd.hpp"

#include <string>

namespace http {

using Handler = void (*)(Cgi&);

// Serves every request of the connection in turn and returns when it is
// closed. Never raises: a failure ends this connection only.
void serveConnection(platform::Fd socket, std::string const& peerAddress, Handler handler) noexcept;

}  // namespace http
