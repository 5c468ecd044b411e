#include "server/server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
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
void answerAndClose(protocol::Socket &socket, const std::string &text) {
    try {
        socket.sendFrame(protocol::encodeResponse(protocol::Response::failure(text)));
    } catch (const std::exception &) {
        // the other side is gone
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

} // namespace

void logRequest(const char *method, double ms, const char *outcome) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s %.3f ms %s\n", method, ms, outcome);
    std::lock_guard lock(g_logMutex);
    std::fwrite(line, 1, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)), stderr);
}

Server::~Server() {
    for (auto &c : m_connections) {
        c->socket.shutdown();
        c->methods.interrupt();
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

void Server::serve(Connection &c) {
    protocol::Socket &socket = c.socket;
    std::string frame;
    for (;;) {
        try {
            if (!socket.receiveFrame(frame)) break;
        } catch (const protocol::ProtocolError &e) {
            logRequest("(bad frame)", 0.0, "error");
            answerAndClose(socket, e.what());
            break;
        }
        const auto start = Clock::now();
        protocol::Request request;
        try {
            request = protocol::decodeRequestFrame(frame);
        } catch (const protocol::ProtocolError &e) {
            logRequest("(bad frame)", msSince(start), "error");
            answerAndClose(socket, e.what());
            break;
        }
        Reply reply = c.methods.dispatch(request);
        // A large frame buffer is not kept for the connection's lifetime.
        if (frame.capacity() > (1u << 20)) std::string().swap(frame);
        bool sent = true;
        try {
            socket.sendFrameParts(reply.parts);
        } catch (const protocol::ProtocolError &) {
            sent = false;
        }
        logRequest(TServerMethods1::logName(request.method), msSince(start), sent ? reply.outcome : "error");
        c.methods.recycle(std::move(reply));
        if (!sent) break;
    }
    c.done = true;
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

void Server::run(int stopFd) {
    pollfd fds[2] = {{m_listener.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, 1000);
        if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (r > 0 && fds[1].revents) break;
        if (r > 0 && (fds[0].revents & POLLIN)) {
            const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Connection>(protocol::Socket(fd), m_config);
                Connection &ref = *c;
                m_connections.push_back(std::move(c));
                ref.thread = std::thread(&Server::serve, std::ref(ref));
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ::usleep(50000); // out of descriptors: let connections end before accepting more
            }
        }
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
            c->methods.interrupt();
        }
        if (all) break;
        ::usleep(20000);
    }
    reapFinished();
}

} // namespace qv::server
