// Listeners, accepting loop, connection queue and worker pool; see server.hpp.
#include "http/server.hpp"

#include "http/socket.hpp"
#include "platform/error.hpp"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace http {

namespace {

constexpr std::size_t maxQueuedConnections = 256;

template <class Number>
Number parseNumber(std::string_view option, std::string_view text) {
    Number value{};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        throw platform::Error(std::string("The value of ") + std::string(option) +
                              " is not a number: \"" + std::string(text) + "\"");
    return value;
}

struct Endpoint {
    std::string host;
    std::uint16_t port;
};

// "http://HOST:PORT", the host possibly an IPv6 literal in brackets.
Endpoint parseListenAddress(std::string_view address) {
    constexpr std::string_view scheme = "http://";
    if (address.starts_with("scgi:"))
        throw platform::Error("SCGI serving is not offered: " + std::string(address));
    if (!address.starts_with(scheme))
        throw platform::Error("Not an http:// listen address: " + std::string(address));
    std::string_view rest = address.substr(scheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    auto const colon = rest.rfind(':');
    if (colon == std::string_view::npos || (rest.find(']') != rest.npos && colon < rest.find(']')))
        throw platform::Error("The listen address names no port: " + std::string(address));
    std::string_view host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return {std::string(host), parseNumber<std::uint16_t>("--listen", rest.substr(colon + 1))};
}

void openListeners(Endpoint const& endpoint, std::vector<platform::Fd>& listeners) {
    if (endpoint.host == "localhost") {
        listeners.push_back(listenOn("127.0.0.1", endpoint.port));
        listeners.push_back(listenOn("::1", endpoint.port));
    } else {
        listeners.push_back(listenOn(endpoint.host, endpoint.port));
    }
}

std::vector<platform::Fd> openAllListeners(RequestServer const& server) {
    std::vector<platform::Fd> listeners;
    if (!server.listenSpec.empty()) {
        for (auto const& address : server.listenSpec)
            openListeners(parseListenAddress(address), listeners);
    } else if (server.listeningPort != 0) {
        openListeners({server.listeningHost.empty() ? "localhost" : server.listeningHost,
                       server.listeningPort},
                      listeners);
    } else {
        throw platform::Error("Nothing to listen on: give --listen or --listening-port");
    }
    return listeners;
}

// The supplementary groups the process started with (root's, as a rule)
// would outlast a change of user or group alike, and only root can drop
// them, so they go first, whichever of the two is dropped. The group goes
// before the user for the same reason.
void dropPrivileges(RequestServer const& server) {
    if (server.privilegesDropToGid == 0 && server.privilegesDropToUid == 0) return;
    if (::setgroups(0, nullptr) != 0) throw platform::SystemError("setgroups", errno);
    if (server.privilegesDropToGid != 0 && ::setgid(server.privilegesDropToGid) != 0)
        throw platform::SystemError("setgid", errno);
    if (server.privilegesDropToUid != 0 && ::setuid(server.privilegesDropToUid) != 0)
        throw platform::SystemError("setuid", errno);
}

// Accepted connections waiting for a worker. Shared with the workers by
// shared_ptr: they are detached, and must not outlive it if the accepting
// loop ends with an error.
class ConnectionQueue {
public:
    // Waits while the queue is full: further connections stay in the
    // listening backlog until a worker takes one.
    void push(Accepted connection) {
        {
            std::unique_lock lock(mutex_);
            space_.wait(lock, [this] { return count_ != waiting_.size(); });
            waiting_[(first_ + count_) % waiting_.size()] = std::move(connection);
            ++count_;
        }
        ready_.notify_one();
    }

    Accepted pop() {
        Accepted connection;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return count_ != 0; });
            connection = std::move(waiting_[first_]);
            first_ = (first_ + 1) % waiting_.size();
            --count_;
        }
        space_.notify_one();
        return connection;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::array<Accepted, maxQueuedConnections> waiting_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

void RequestServer::configureFromCommandLine(std::span<std::string const> args) {
    bool listenGiven = false;
    bool hostOrPortGiven = false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        std::string_view const option = args[i];
        std::string const& value = args[i + 1];
        if (option == "--listen") {
            listenSpec.push_back(value);
            listenGiven = true;
        } else if (option == "--listening-host") {
            listeningHost = value;
            hostOrPortGiven = true;
        } else if (option == "--listening-port") {
            listeningPort = parseNumber<std::uint16_t>(option, value);
            hostOrPortGiven = true;
        } else if (option == "--threads") {
            numberOfThreads = parseNumber<std::int32_t>(option, value);
        } else if (option == "--uid") {
            privilegesDropToUid = parseNumber<std::uint32_t>(option, value);
        } else if (option == "--gid") {
            privilegesDropToGid = parseNumber<std::uint32_t>(option, value);
        } else {
            continue;
        }
        ++i;
    }
    if (listenGiven && hostOrPortGiven)
        throw platform::Error(
            "--listening-host and --listening-port cannot be mixed with --listen");
}

namespace {

// The worker count for numberOfThreads 0: four for each processor in the
// process's affinity mask.
int defaultWorkerCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int processors = 1;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = CPU_COUNT(&allowed);
    return 4 * std::max(processors, 1);
}

}  // namespace

void serve(RequestServer const& server, Handler handler) {
    if (server.useFork) throw platform::Error("Forking server mode is not offered");
    std::vector<platform::Fd> const listeners = openAllListeners(server);
    // From here on a client that goes away must surface as an error of the
    // send, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    dropPrivileges(server);

    auto queue = std::make_shared<ConnectionQueue>();
    int const workers = server.numberOfThreads > 0 ? server.numberOfThreads : defaultWorkerCount();
    for (int i = 0; i < workers; ++i) {
        std::thread([queue, handler] {
            for (;;) {
                Accepted connection = queue->pop();
                serveConnection(std::move(connection.socket), connection.remoteAddress, handler);
            }
        }).detach();
    }

    std::vector<pollfd> polled;
    polled.reserve(listeners.size());
    for (auto const& listener : listeners) polled.push_back({listener.get(), POLLIN, 0});
    for (;;) queue->push(acceptFrom(polled));
}

}  // namespace http
