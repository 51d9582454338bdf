// The server configuration record, its reading from a command line, and the
// threaded HTTP server: listeners, the accepting loop, the connection queue
// and the worker pool. One connection's requests are the connection's.
#pragma once

#include "http/connection.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace http {

// Zero-initialised (`RequestServer server{};`) it means: nothing to listen
// on yet, the default number of workers.
struct RequestServer {
    std::string listeningHost;
    std::uint16_t listeningPort;
    std::vector<std::string> listenSpec;  // "http://HOST:PORT" addresses
    bool useFork;                         // a forking mode, which is not offered
    std::int32_t numberOfThreads;         // 0: four per processor we may run on
    std::uint32_t privilegesDropToUid;    // 0: keep the user
    std::uint32_t privilegesDropToGid;    // 0: keep the group

    // Reads "--listen ADDRESS" (repeatable), "--listening-host HOST",
    // "--listening-port N", "--threads N", "--uid N" and "--gid N"; other
    // items are left alone. Raises an Error when "--listening-host" or
    // "--listening-port" is mixed with "--listen", or a number is not one.
    void configureFromCommandLine(std::span<std::string const> args);
};

// Opens every listening socket (for the host "localhost": 127.0.0.1, then
// ::1), then ignores SIGPIPE, drops privileges if asked, starts the workers
// and accepts on the calling thread. Returns only by raising: a listener
// that cannot be opened ("Unable to bind socket: ..."), a mode that is not
// offered, or a failure of the accepting loop.
void serve(RequestServer const& server, Handler handler);

}  // namespace http
