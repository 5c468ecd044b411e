#pragma once
// The listening side of qorvane-server: one thread and one TServerMethods1
// (so one SQLite connection) per client connection, and one accepting
// thread that also watches the connections: a client that hangs up in the
// middle of a request has that request stopped, and a stop signal ends the
// server gracefully.

#include "protocol/message.h"
#include "server/methods.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qv::server {

// One line per request on standard error: method, milliseconds, outcome.
// Never an SQL text or a parameter value.
void logRequest(const char *method, double ms, const char *outcome);
// One line about a connection that the server had to give up (no thread for
// it, an unexpected failure while serving it).
void logConnectionFailure(const char *what, const char *reason) noexcept;
// One line about the server as a whole (limits, shutdown).
void logServer(const std::string &text) noexcept;


class Server {
public:
    explicit Server(Config config);
    ~Server();

    // Binds and listens; port 0 takes a free port. Throws std::runtime_error.
    void listen(const std::string &address, std::uint16_t port);
    // "ADDR:PORT" of the listening socket ("[ADDR]:PORT" for IPv6).
    const std::string &endpoint() const { return m_endpoint; }
    // The connections served at once: --max-connections, or fewer when the
    // descriptor limit cannot hold that many.
    int connectionLimit() const { return m_connectionLimit; }

    // Accepts and serves connections until stopFd (a signalfd) becomes
    // readable. Then it stops accepting, closes the connections that wait
    // between requests (a request that has reached one is answered that the
    // server stops), lets the requests in flight finish and answer within
    // the shutdown grace, stops those still running and waits (bounded) for
    // their error answers. True when every connection has ended; false when
    // some did not within that bound (the caller ends the process anyway).
    bool run(int stopFd);

private:
    enum class Kind { Listener, Stop, Connection, Refused };
    struct Watched {
        Kind kind;
    };
    // Idle: waiting for or reading a request. Running: from a request read
    // whole until it has run. Answering: while its answer is sent (a
    // hang-up then stops nothing). The socket is never shut down in either.
    enum class State { Idle, Running, Answering };
    struct Connection : Watched {
        protocol::Socket socket;
        TServerMethods1 methods;
        std::thread thread;
        std::atomic<State> state{State::Idle};
        std::atomic<bool> done{false};
        bool gone = false; // accepting thread only: the client hung up during a request
        Connection(protocol::Socket s, const Config &config)
            : Watched{Kind::Connection}, socket(std::move(s)), methods(config) {}
    };
    // A connection beyond the limit: it has its error frame and is drained
    // for a moment before it is closed, so that the answer is read, not reset.
    struct Refused : Watched {
        protocol::Socket socket;
        std::chrono::steady_clock::time_point deadline;
        explicit Refused(protocol::Socket s, std::chrono::steady_clock::time_point d)
            : Watched{Kind::Refused}, socket(std::move(s)), deadline(d) {}
    };

    // Serves one connection until it ends; nothing escapes it.
    void serve(Connection &connection) noexcept;
    void serveRequests(Connection &connection, bool &owesAnswer);
    // Waits for the next request to begin; false when the server stops first.
    bool awaitRequest(protocol::Socket &socket);
    // Wakes every connection waiting for a request, and gives up frames
    // still arriving.
    void announceStop() noexcept;
    void acceptAll();
    void refuse(protocol::Socket socket);
    void sweepRefused(bool all);
    void onHangUp(Connection &connection);
    void interruptGone();
    bool reapFinished();
    void watch(int fd, std::uint32_t events, Watched *what);
    void dispatchEvents(int timeoutMs, int stopFd, bool &stop);

    Config m_config;
    int m_connectionLimit;
    protocol::Socket m_listener;
    int m_epoll = -1;
    int m_spare = -1; // a descriptor held back to answer a client when none are left
    int m_stopEvent = -1; // an eventfd, readable once the server stops
    Watched m_listenerTag{Kind::Listener};
    Watched m_stopTag{Kind::Stop};
    std::string m_endpoint;
    std::atomic<bool> m_stopping{false};
    std::list<std::unique_ptr<Connection>> m_connections;
    std::list<std::unique_ptr<Refused>> m_refused;
    std::chrono::steady_clock::time_point m_lastTrim{};
    bool m_trimPending = false; // connections ended since the last trim
};

} // namespace qv::server
