#pragma once
// The listening side of qorvane-server: one thread and one TServerMethods1
// (so one SQLite connection) per client connection.

#include "protocol/message.h"
#include "server/methods.h"

#include <atomic>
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

class Server {
public:
    explicit Server(Config config) : m_config(std::move(config)) {}
    ~Server();

    // Binds and listens; port 0 takes a free port. Throws std::runtime_error.
    void listen(const std::string &address, std::uint16_t port);
    // "ADDR:PORT" of the listening socket ("[ADDR]:PORT" for IPv6).
    const std::string &endpoint() const { return m_endpoint; }

    // Accepts connections until stopFd becomes readable (a signalfd), then
    // ends every connection and returns once all their threads have ended.
    void run(int stopFd);

private:
    struct Connection {
        protocol::Socket socket;
        TServerMethods1 methods;
        std::thread thread;
        std::atomic<bool> done{false};
        Connection(protocol::Socket s, const Config &config) : socket(std::move(s)), methods(config) {}
    };

    // Serves one connection until it ends; nothing escapes it.
    static void serve(Connection &connection) noexcept;
    static void serveRequests(Connection &connection, bool &owesAnswer);
    void accept();
    void reapFinished();

    Config m_config;
    protocol::Socket m_listener;
    std::string m_endpoint;
    std::list<std::unique_ptr<Connection>> m_connections;
};

} // namespace qv::server
