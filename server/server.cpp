#include "server/server.h"

#include "protocol/json.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::server {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_logMutex;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// After a bad frame: answer where the other side can still read it, then
// stop sending and drain what it still sends for a moment, so that closing
// does not reset the connection before the answer is read.
void answerAndClose(protocol::Socket &socket, std::string_view text) noexcept {
    try {
        socket.sendFrame(protocol::encodeResponse(protocol::Response::failure(protocol::toValidUtf8(text))));
    } catch (...) {
        // the other side is gone, or there is no memory left for the answer
    }
    ::shutdown(socket.fd(), SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    char sink[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(socket.fd(), sink, sizeof sink, 0);
        if (n <= 0) break;
    }
    // The descriptor is closed with the connection, on the accepting thread.
}

// Sends one answer; false when it did not go out whole (the connection is
// then of no further use).
bool sendReply(protocol::Socket &socket, const std::vector<std::string> &parts) noexcept {
    try {
        socket.sendFrameParts(parts);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void logConnectionFailure(const char *what, const char *reason) noexcept {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "(connection) %s: %s\n", what, reason);
    try {
        std::lock_guard lock(g_logMutex);
        std::fwrite(line, 1, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)), stderr);
    } catch (...) {
        // no log line rather than no server
    }
}

void logRequest(const char *method, double ms, const char *outcome) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s %.3f ms %s\n", method, ms, outcome);
    std::lock_guard lock(g_logMutex);
    std::fwrite(line, 1, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)), stderr);
}

Server::~Server() {
    for (auto &c : m_connections) {
        c->socket.shutdown();
        c->methods.interrupt(StopReason::Shutdown);
    }
    for (auto &c : m_connections)
        if (c->thread.joinable()) c->thread.join();
}

void Server::listen(const std::string &address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve listen address " + address + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> list(found, ::freeaddrinfo);

    std::string reason = "no address";
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        protocol::Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s.isOpen()) {
            reason = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), 128) != 0) {
            reason = std::strerror(errno);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(s.fd(), reinterpret_cast<sockaddr *>(&bound), &len);
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        ::getnameinfo(reinterpret_cast<sockaddr *>(&bound), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV);
        m_endpoint = bound.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv
                                                  : std::string(host) + ":" + serv;
        m_listener = std::move(s);
        return;
    }
    throw std::runtime_error("cannot listen on " + address + ":" + service + ": " + reason);
}

void Server::serve(Connection &c) noexcept {
    // Whatever goes wrong ends this connection only: it is logged, answered
    // while the client waits for an answer, and the connection is closed.
    constexpr const char *kWhat = "serving a connection failed";
    bool owesAnswer = false;
    bool outOfMemory = false;
    try {
        serveRequests(c, owesAnswer);
        c.done = true;
        return;
    } catch (const std::bad_alloc &) {
        outOfMemory = true;
        logConnectionFailure(kWhat, "out of memory");
    } catch (const std::system_error &e) {
        logConnectionFailure(kWhat, e.what());
    } catch (...) {
        logConnectionFailure(kWhat, "unexpected exception");
    }
    if (owesAnswer)
        answerAndClose(c.socket, outOfMemory ? "服务器内存不足，连接已关闭" : "服务器内部错误，连接已关闭");
    else
        c.socket.shutdown();
    c.done = true;
}

void Server::serveRequests(Connection &c, bool &owesAnswer) {
    protocol::Socket &socket = c.socket;
    std::string frame;
    for (;;) {
        // From the first byte of a request until its answer starts to go
        // out, the client waits for an answer.
        owesAnswer = true;
        try {
            if (!socket.receiveFrame(frame)) return;
        } catch (const protocol::ProtocolError &e) {
            logRequest("(bad frame)", 0.0, "error");
            answerAndClose(socket, e.what());
            return;
        }
        const auto start = Clock::now();
        protocol::Request request;
        try {
            request = protocol::decodeRequestFrame(frame);
        } catch (const protocol::BadRequest &e) {
            // A JSON object read whole: the stream is in step, so answer and go on.
            logRequest("(bad request)", msSince(start), "error");
            const Reply reply = Reply::failure(e.what());
            owesAnswer = false;
            if (!sendReply(socket, reply.parts)) return;
            continue;
        } catch (const protocol::ProtocolError &e) {
            logRequest("(bad frame)", msSince(start), "error");
            answerAndClose(socket, e.what());
            return;
        }
        // A large frame buffer is not kept for the connection's lifetime.
        if (frame.capacity() > (1u << 20)) std::string().swap(frame);
        Reply reply = c.methods.dispatch(request.method, std::move(request.params));
        owesAnswer = false;
        const bool sent = sendReply(socket, reply.parts);
        logRequest(TServerMethods1::logName(request.method), msSince(start), sent ? reply.outcome : "error");
        c.methods.recycle(std::move(reply));
        if (!sent) return;
    }
}

void Server::reapFinished() {
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::accept() {
    const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            ::usleep(50000); // out of descriptors: let connections end before accepting more
        return;
    }
    protocol::Socket socket(fd); // closed here unless a connection takes it
    // A connection that cannot be set up (no memory, no thread) is closed
    // and logged; the server goes on accepting.
    constexpr const char *kWhat = "cannot serve a new connection";
    try {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_connections.push_back(std::make_unique<Connection>(std::move(socket), m_config));
        Connection &c = *m_connections.back();
        try {
            c.thread = std::thread(&Server::serve, std::ref(c));
        } catch (...) {
            m_connections.pop_back(); // no thread: the connection and its socket go
            throw;
        }
    } catch (const std::system_error &e) {
        logConnectionFailure(kWhat, e.what());
    } catch (const std::bad_alloc &) {
        logConnectionFailure(kWhat, "out of memory");
    } catch (...) {
        logConnectionFailure(kWhat, "unexpected exception");
    }
}

void Server::run(int stopFd) {
    pollfd fds[2] = {{m_listener.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, 1000);
        if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (r > 0 && fds[1].revents) break;
        if (r > 0 && (fds[0].revents & POLLIN)) accept();
        reapFinished();
    }
    m_listener.close();
    // End every connection: no more reads or writes, and a running statement
    // is interrupted (its transaction rolls back). Repeat until each thread
    // has noticed, since a statement may start just after an interrupt.
    for (;;) {
        bool all = true;
        for (auto &c : m_connections) {
            if (c->done) continue;
            all = false;
            c->socket.shutdown();
            c->methods.interrupt(StopReason::Shutdown);
        }
        if (all) break;
        ::usleep(20000);
    }
    reapFinished();
}

} // namespace qv::server
