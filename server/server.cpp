#include "server/server.h"

#include "protocol/json.h"
#include "server/texts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::server {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_logMutex;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Stops sending and drains what the other side still sends for a while
// (until it closes, at most `linger`), so that closing does not reset the
// connection before what was sent is read.
void closeGently(protocol::Socket &socket, std::chrono::milliseconds linger) noexcept {
    ::shutdown(socket.fd(), SHUT_WR);
    const auto deadline = Clock::now() + linger;
    char sink[16384];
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

// After a bad frame: answer where the other side can still read it, then
// close gently.
void answerAndClose(protocol::Socket &socket, std::string_view text) noexcept {
    try {
        socket.sendFrame(protocol::encodeResponse(protocol::Response::failure(protocol::toValidUtf8(text))));
    } catch (...) {
        // the other side is gone, or there is no memory left for the answer
    }
    closeGently(socket, std::chrono::seconds(1));
}

// A connection that waits between requests when the server stops: a request
// that crosses the server's end of the connection is read and dropped (its
// client sees the connection closed, not reset).
constexpr std::chrono::milliseconds kStopLinger{1000};

// Sends one answer; false when it did not go out whole (the connection is
// then of no further use).
bool sendReply(protocol::Socket &socket, const std::vector<std::string> &parts) noexcept {
    try {
        socket.sendFrameParts(parts);
        return true;
    } catch (const protocol::FrameTimeout &) {
        logConnectionFailure("closed a connection", "its client did not take an answer in time");
        return false;
    } catch (...) {
        return false;
    }
}

// Sends an error answer, held against the connection's memory until sent.
bool sendFailure(protocol::Socket &socket, TServerMethods1 &methods, const std::string &text) noexcept {
    try {
        return sendReply(socket, methods.failure(text).parts);
    } catch (...) {
        return false; // no memory even for the answer
    }
}

// True when the client has closed its connection (or its sending side).
bool peerHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A frame buffer up to this size is kept for the connection's next request
// (held against the connection's memory meanwhile).
constexpr std::size_t kKeepFrame = 16u * 1024u;

// What decoding a request frame may take besides the frame itself: the JSON
// parser's tape and indexes, and the decoded values. Every JSON value but the
// first follows one of the bytes , : [ { so their count bounds the values;
// the request decoder further caps the values by the frame's size.
constexpr std::size_t kParserBytesPerMark = 32;
constexpr std::size_t kBytesPerDecodedValue = 64;
struct DecodeCost {
    std::size_t parser;
    std::size_t values;
};
DecodeCost decodeCost(const std::string &frame) {
    std::size_t marks = 1;
    for (const char ch : frame) marks += (ch == ',') | (ch == ':') | (ch == '[') | (ch == '{');
    const std::size_t values = std::min(marks, protocol::maxRequestValues(frame.size()));
    return {kParserBytesPerMark * marks + 2 * frame.size(), kBytesPerDecodedValue * values + frame.size()};
}

// Buffers from this size up are mapped on their own (see Server::Server).
constexpr std::size_t kOwnPagesFrom = 256u * 1024u;

// Descriptors: each connection holds its socket, its database and WAL files
// and now and then a temporary file; a few stay for the server itself.
constexpr long kDescriptorsPerConnection = 4;
constexpr long kReservedDescriptors = 32;

int connectionLimitFor(int wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
    const long byDescriptors = (static_cast<long>(rl.rlim_cur) - kReservedDescriptors) / kDescriptorsPerConnection;
    const int limit = static_cast<int>(std::max(1L, std::min<long>(wanted, byDescriptors)));
    if (limit < wanted)
        logServer("the descriptor limit " + std::to_string(rl.rlim_cur) + " allows " + std::to_string(limit) +
                  " connections at once (--max-connections " + std::to_string(wanted) + ")");
    return limit;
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

void logServer(const std::string &text) noexcept {
    try {
        const std::string line = "(server) " + text + "\n";
        std::lock_guard lock(g_logMutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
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

Server::Server(Config config)
    : m_config(std::move(config)), m_connectionLimit(connectionLimitFor(m_config.maxConnections)) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Large buffers (frames, decoded texts, answers) get pages of their own
    // and give them back when freed. glibc would otherwise raise this
    // threshold to the largest buffer freed so far (up to 32 MiB) and keep
    // freed buffers in each thread's arena, so that the process grew far
    // beyond the bytes in flight.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
    m_stopEvent = ::eventfd(0, EFD_CLOEXEC);
    if (m_stopEvent < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Server::~Server() {
    // Only reached with connections left when run() did not end them (it
    // threw): end them without grace.
    m_stopping = true;
    announceStop();
    for (auto &c : m_connections) {
        c->socket.shutdown();
        c->methods.interrupt(StopReason::Shutdown);
    }
    for (auto &c : m_connections)
        if (c->thread.joinable()) c->thread.join();
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_spare >= 0) ::close(m_spare);
    ::close(m_stopEvent);
}

void Server::announceStop() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_stopEvent, &one, sizeof one);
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
        if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), SOMAXCONN) != 0) {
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
        const int flags = ::fcntl(s.fd(), F_GETFL);
        ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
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
        answerAndClose(c.socket, outOfMemory ? texts::kOutOfMemoryClosing : texts::kInternalErrorClosing);
    else
        c.socket.shutdown();
    c.done = true;
}

void Server::serveRequests(Connection &c, bool &owesAnswer) {
    protocol::Socket &socket = c.socket;
    TServerMethods1 &methods = c.methods;
    socket.setFrameTimeout(std::chrono::seconds(m_config.ioTimeoutSeconds));
    socket.setWakeFd(m_stopEvent);
    std::string frame;
    // The bytes of the frame's buffer, then what decoding it takes, then the
    // decoded request until it is gone; the answer's own bytes are the
    // reply's, held until it is sent.
    Reservation frameBytes(methods.memory());
    const protocol::Socket::GrowCheck grow = [&](std::size_t total) { return frameBytes.resizeTo(total); };
    for (;;) {
        owesAnswer = false;
        if (frame.capacity() > kKeepFrame) std::string().swap(frame);
        frameBytes.resizeTo(frame.capacity());
        if (!awaitRequest(socket)) {
            closeGently(socket, kStopLinger);
            return;
        }
        // From the first byte of a request until its answer starts to go
        // out, the client waits for an answer.
        owesAnswer = true;
        try {
            if (!socket.receiveFrame(frame, grow)) return;
        } catch (const protocol::FrameRefused &) {
            // Read and dropped whole: the stream is in step.
            logRequest("(bad frame)", 0.0, "refused");
            owesAnswer = false;
            frameBytes.resizeTo(frame.capacity());
            if (!sendFailure(socket, methods, texts::outOfMemory(texts::Kept::NotRun))) return;
            continue;
        } catch (const protocol::ProtocolError &e) {
            logRequest("(bad frame)", 0.0, "error");
            answerAndClose(socket, m_stopping ? texts::shuttingDown(texts::Kept::NotRun) : texts::unreadable(e.what()));
            return;
        }
        const auto start = Clock::now();
        Reservation parserBytes(methods.memory());
        Reservation valueBytes(methods.memory());
        const DecodeCost cost = decodeCost(frame);
        if (!parserBytes.growTo(cost.parser) || !valueBytes.growTo(cost.values)) {
            logRequest("(bad request)", msSince(start), "refused");
            owesAnswer = false;
            parserBytes.reset();
            valueBytes.reset();
            if (!sendFailure(socket, methods, texts::outOfMemory(texts::Kept::NotRun))) return;
            continue;
        }
        protocol::Request request;
        try {
            request = protocol::decodeRequestFrame(frame);
        } catch (const protocol::BadRequest &e) {
            // A JSON object read whole: the stream is in step, so answer and go on.
            logRequest("(bad request)", msSince(start), "error");
            owesAnswer = false;
            parserBytes.reset();
            valueBytes.reset();
            if (!sendFailure(socket, methods, texts::badRequest(e.what()))) return;
            continue;
        } catch (const protocol::ProtocolError &e) {
            logRequest("(bad frame)", msSince(start), "error");
            answerAndClose(socket, texts::unreadable(e.what()));
            return;
        }
        parserBytes.reset();
        if (frame.capacity() > kKeepFrame) {
            std::string().swap(frame);
            frameBytes.resizeTo(frame.capacity());
        }

        const char *name = TServerMethods1::logName(request.method);
        // A request read whole once the server stops is not run.
        if (m_stopping) {
            logRequest(name, msSince(start), "refused");
            owesAnswer = false;
            request = {};
            valueBytes.reset();
            sendFailure(socket, methods, texts::shuttingDown(texts::Kept::NotRun));
            closeGently(socket, kStopLinger);
            return;
        }
        c.state.store(State::Running);
        // A client that hung up after sending has nobody to answer; its
        // request is not run. (One that hangs up later is interrupted by the
        // accepting thread, which watches the connection from here on.)
        if (peerHungUp(socket.fd())) {
            logRequest(name, msSince(start), "error");
            logConnectionFailure("dropped a request", "its client hung up before it ran");
            c.state.store(State::Idle);
            return;
        }
        Reply reply = methods.dispatch(request.method, std::move(request.params));
        request = {};
        valueBytes.reset();
        owesAnswer = false;
        c.state.store(State::Answering);
        const bool sent = sendReply(socket, reply.parts);
        c.state.store(State::Idle);
        logRequest(name, msSince(start), sent ? reply.outcome : "error");
        methods.recycle(std::move(reply));
        if (!sent) return;
    }
}

bool Server::awaitRequest(protocol::Socket &socket) {
    // The first byte of a request takes precedence over the stop: a request
    // that has arrived is answered (run, or refused when read after the stop).
    pollfd p[2] = {{socket.fd(), POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
    int r;
    while ((r = ::poll(p, 2, -1)) < 0 && errno == EINTR) {
    }
    if (r < 0) throw std::system_error(errno, std::generic_category(), "poll");
    return p[0].revents != 0; // a request, or the end of the stream: receiveFrame tells
}

void Server::watch(int fd, std::uint32_t events, Watched *what) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = what;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) != 0)
        logConnectionFailure("cannot watch a connection", std::strerror(errno));
}

bool Server::reapFinished() {
    bool any = false;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = m_connections.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    // What ended connections freed goes back to the system (glibc keeps the
    // free memory of its per-thread arenas otherwise); at most once a second.
    m_trimPending = m_trimPending || any;
    const auto now = Clock::now();
    if (m_trimPending && now - m_lastTrim > std::chrono::seconds(1)) {
        ::malloc_trim(0);
        m_lastTrim = now;
        m_trimPending = false;
    }
    return any;
}

void Server::refuse(protocol::Socket socket) {
    // A fresh connection's send buffer is empty: the short frame goes out at once.
    socket.setFrameTimeout(std::chrono::milliseconds(100));
    try {
        socket.sendFrame(protocol::encodeResponse(protocol::Response::failure(texts::connectionsFull(m_connectionLimit))));
    } catch (...) {
        // gone already
    }
    ::shutdown(socket.fd(), SHUT_WR);
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    // Only so many are drained at once: beyond that the oldest is closed at
    // the next sweep (not here: an event of this round may still name it).
    constexpr std::size_t kMaxDraining = 256;
    if (m_refused.size() >= kMaxDraining)
        for (auto &r : m_refused)
            if (r->deadline != Clock::time_point::min()) {
                r->deadline = Clock::time_point::min();
                break;
            }
    const int fd = socket.fd();
    m_refused.push_back(std::make_unique<Refused>(std::move(socket), Clock::now() + std::chrono::seconds(1)));
    watch(fd, EPOLLIN | EPOLLRDHUP, m_refused.back().get());
}

void Server::sweepRefused(bool all) {
    const auto now = Clock::now();
    m_refused.remove_if([&](const std::unique_ptr<Refused> &r) { return all || now >= r->deadline; });
}

void Server::acceptAll() {
    constexpr const char *kWhat = "cannot serve a new connection";
    // A bounded number per wake, so that hang-ups are noticed in between.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // No descriptor left: answer the client with the one held
                // back for this, rather than leaving it waiting.
                logConnectionFailure(kWhat, "no file descriptors left");
                if (m_spare < 0) {
                    ::usleep(50000);
                    return;
                }
                ::close(m_spare);
                m_spare = -1;
                const int last = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (last >= 0) {
                    protocol::Socket s(last);
                    s.setFrameTimeout(std::chrono::milliseconds(100));
                    try {
                        s.sendFrame(protocol::encodeResponse(
                            protocol::Response::failure(texts::connectionsFull(static_cast<int>(m_connections.size())))));
                    } catch (...) {
                    }
                }
                m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            if (errno == ENOBUFS || errno == ENOMEM) logConnectionFailure(kWhat, std::strerror(errno));
            return; // EAGAIN: none left waiting
        }
        protocol::Socket socket(fd); // closed here unless a connection takes it
        if (static_cast<int>(m_connections.size()) >= m_connectionLimit) {
            logConnectionFailure("refused a connection", "the connection limit is reached");
            refuse(std::move(socket));
            continue;
        }
        // A connection that cannot be set up (no memory, no thread) is closed
        // and logged; the server goes on accepting.
        try {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_connections.push_back(std::make_unique<Connection>(std::move(socket), m_config));
            Connection &c = *m_connections.back();
            try {
                c.thread = std::thread(&Server::serve, this, std::ref(c));
            } catch (...) {
                m_connections.pop_back(); // no thread: the connection and its socket go
                throw;
            }
            // Edge-triggered: only a hang-up is of interest here, once.
            watch(fd, EPOLLRDHUP | EPOLLET, &c);
        } catch (const std::system_error &e) {
            logConnectionFailure(kWhat, e.what());
        } catch (const std::bad_alloc &) {
            logConnectionFailure(kWhat, "out of memory");
        } catch (...) {
            logConnectionFailure(kWhat, "unexpected exception");
        }
    }
}

void Server::onHangUp(Connection &c) {
    if (c.done || c.state.load() != State::Running) return; // its own thread sees the end
    c.gone = true;
    c.methods.interrupt(StopReason::ClientGone);
    logConnectionFailure("stopping a request", "its client hung up");
}

void Server::interruptGone() {
    // Again until the request has ended: an interrupt between two
    // statements of a batch may find none running.
    for (auto &c : m_connections)
        if (c->gone && !c->done && c->state.load() == State::Running) c->methods.interrupt(StopReason::ClientGone);
}

void Server::dispatchEvents(int timeoutMs, int stopFd, bool &stop) {
    epoll_event events[64];
    const int n = ::epoll_wait(m_epoll, events, 64, timeoutMs);
    if (n < 0) {
        if (errno == EINTR) return;
        throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
        auto *what = static_cast<Watched *>(events[i].data.ptr);
        switch (what->kind) {
        case Kind::Stop: {
            signalfd_siginfo info;
            while (::read(stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            stop = true;
            break;
        }
        case Kind::Listener:
            if (!m_stopping) acceptAll();
            break;
        case Kind::Connection:
            onHangUp(static_cast<Connection &>(*what));
            break;
        case Kind::Refused: {
            auto &r = static_cast<Refused &>(*what);
            char sink[4096];
            ssize_t got;
            while ((got = ::recv(r.socket.fd(), sink, sizeof sink, MSG_DONTWAIT)) > 0) {
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                r.deadline = Clock::time_point::min(); // swept below
            break;
        }
        }
    }
}

bool Server::run(int stopFd) {
    {
        const int flags = ::fcntl(stopFd, F_GETFL);
        ::fcntl(stopFd, F_SETFL, flags | O_NONBLOCK);
    }
    watch(m_listener.fd(), EPOLLIN, &m_listenerTag);
    watch(stopFd, EPOLLIN, &m_stopTag);
    bool stop = false;
    auto busy = [&] {
        if (!m_refused.empty()) return true;
        for (auto &c : m_connections)
            if (c->gone && !c->done) return true;
        return false;
    };
    while (!stop) {
        dispatchEvents(busy() ? 50 : 1000, stopFd, stop);
        interruptGone();
        reapFinished();
        sweepRefused(false);
    }

    // Stop: no new connections; connections between requests close
    // themselves, and frames still arriving are answered that the server
    // stops; requests in flight finish and are answered within the grace;
    // then the rest are stopped (rolled back) and answered an error.
    m_stopping = true;
    announceStop();
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listener.fd(), nullptr);
    m_listener.close();
    sweepRefused(true);
    const auto graceEnd = Clock::now() + std::chrono::seconds(m_config.shutdownGraceSeconds);
    std::optional<Clock::time_point> answerEnd;
    for (;;) {
        reapFinished();
        if (m_connections.empty()) break;
        const auto now = Clock::now();
        if (!answerEnd && now >= graceEnd) {
            // The stopped requests' error answers may take as long as any answer.
            answerEnd = now + std::chrono::seconds(m_config.ioTimeoutSeconds) + std::chrono::seconds(5);
            logServer("the shutdown grace is over: stopping " + std::to_string(m_connections.size()) +
                      " requests");
        }
        if (answerEnd) {
            for (auto &c : m_connections)
                if (!c->done && c->state.load() == State::Running) c->methods.interrupt(StopReason::Shutdown);
            if (now >= *answerEnd) {
                logServer(std::to_string(m_connections.size()) + " connections did not end; exiting without them");
                return false;
            }
        }
        dispatchEvents(20, stopFd, stop);
        interruptGone();
    }
    return true;
}

} // namespace qv::server
