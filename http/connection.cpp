// The keep-alive loop of one connection; see connection.hpp.
#include "http/connection.hpp"

#include "http/request_reader.hpp"
#include "http/socket.hpp"
#include "platform/error.hpp"

#include <cstdio>
#include <string_view>

namespace http {

namespace {

constexpr std::size_t receiveBlock = std::size_t{16} * 1024;

// The fixed answer to a request that cannot be read; the connection closes.
std::string refusal(std::string_view status) {
    std::string answer = "HTTP/1.1 ";
    answer += status;
    answer += "\r\nContent-Length: ";
    answer += std::to_string(unexpectedErrorText.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += unexpectedErrorText;
    return answer;
}

void reportToStandardError(std::exception const& error) {
    std::string const text = platform::exceptionText(error) + '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Bytes received but not yet taken by the reader. The unread part moves to
// the front only when the free tail gets short, so a request that arrives
// whole costs no copy at all.
class ReceiveBuffer {
public:
    std::string_view unread() const noexcept {
        return std::string_view(bytes_).substr(start_, end_ - start_);
    }
    void consume(std::size_t count) noexcept {
        start_ += count;
        if (start_ == end_) start_ = end_ = 0;
    }
    // Receives more; false when the connection ended.
    bool receiveFrom(int socket) {
        if (bytes_.size() - end_ < receiveBlock) {
            bytes_.erase(0, start_);
            end_ -= start_;
            start_ = 0;
            if (bytes_.size() - end_ < receiveBlock) bytes_.resize(end_ + receiveBlock);
        }
        std::size_t const got = receiveSome(socket, bytes_.data() + end_, bytes_.size() - end_);
        end_ += got;
        return got != 0;
    }

private:
    std::string bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Reads the next request. False when the connection ended before one was
// whole: idle, cut short, reset, or silent for the idle deadline.
bool readRequest(int socket, ReceiveBuffer& buffer, RequestReader& reader) {
    reader.reset();
    for (;;) {
        if (!buffer.unread().empty()) {
            buffer.consume(reader.feed(buffer.unread()));
            if (reader.done()) return true;
        }
        if (!buffer.receiveFrom(socket)) return false;
    }
}

// Runs the handler and completes its answer. False when the connection must
// close now, with the answer as far as it got.
bool answer(Cgi& cgi, Handler handler) {
    try {
        try {
            handler(cgi);
        } catch (ConnectionError const&) {
            return false;
        } catch (std::exception const& error) {
            reportToStandardError(error);
            if (cgi.answerEnded()) return true;
            if (cgi.answerBegun()) return false;
            cgi.sendErrorPage();
            return true;
        }
        cgi.close();
        return true;
    } catch (ConnectionError const&) {
        return false;
    }
}

}  // namespace

void serveConnection(platform::Fd socket, std::string const& peerAddress,
                     Handler handler) noexcept {
    int const fd = socket.get();
    try {
        ReceiveBuffer buffer;
        RequestReader reader;
        Cgi cgi(fd);
        auto const refuseAsBadRequest = [fd](std::exception const& error) {
            reportToStandardError(error);
            sendAll(fd, refusal("400 Bad Request"));
        };
        for (;;) {
            try {
                if (!readRequest(fd, buffer, reader)) return;
            } catch (VersionNotSupported const&) {
                sendAll(fd, refusal("505 HTTP Version Not Supported"));
                break;
            } catch (BadRequest const& error) {
                refuseAsBadRequest(error);
                break;
            } catch (ConnectionError const& error) {
                refuseAsBadRequest(error);
                break;
            }
            cgi.begin(reader.request(), peerAddress);
            if (!answer(cgi, handler)) return;
            if (!cgi.keepsConnection()) break;
        }
        shutdownSending(fd);
    } catch (ConnectionError const&) {
        // The client went away while being refused; nothing more to say.
    } catch (std::exception const& error) {
        reportToStandardError(error);
    }
}

}  // namespace http
