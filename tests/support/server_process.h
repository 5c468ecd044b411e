#pragma once
// A real qorvane-server for tests: a fresh temporary data directory, a
// database made by `qorvane-server init`, and `qorvane-server serve` on a
// free loopback port. Plain C++ (no Qt, no test framework), so that both
// GoogleTest and QtTest suites can use it.
//
//     qv::test::ServerProcess server;                  // demo data, 200 applicants
//     connect to server.host() : server.port(), database server.database()
//     server.exec("update UserInfo set CurState='获得派位' where UserID=5");
//     auto rows = server.query("select UserID, CurState from UserInfo");
//     server.kill();  server.start();                   // same data, same port
//
// Every failure (the binary cannot start, init fails, no `listening on` line
// within the timeout, an SQL error) throws std::runtime_error with the
// reason and, where there is one, what the server wrote to standard error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::test {

struct ServerOptions {
    std::string database = "Tesquor";     // --database of init
    bool demo = true;                     // --demo
    int applicants = 200;                 // --applicants (only with demo)
    std::optional<std::string> adminPassword; // --admin-password (only with demo); the server's default is 908172
    std::vector<std::string> initArgs;    // further arguments of init
    std::optional<std::string> refuseSignIn; // serve --refuse-sign-in TEXT
    std::vector<std::string> serveArgs;   // further arguments of serve
    bool startServing = true;             // false: only init; call start() later
    std::chrono::milliseconds startTimeout{60000}; // a start takes over 10 s on a loaded machine
};

// One row of a direct query: each cell as text, std::nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

// What a run of the server binary that ends by itself produced.
struct CommandResult {
    int exitCode = -1; // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

class ServerProcess {
public:
    // Makes the data directory, runs init, then (unless options.startServing
    // is false) starts serving.
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess(); // kills the server, waits for it, removes the data directory

    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Where to connect: always loopback.
    const std::string &host() const { return m_host; }
    std::uint16_t port() const { return m_port; } // 0 before the first start
    const std::string &database() const { return m_options.database; }
    const std::filesystem::path &dataDir() const { return m_dataDir; }
    std::filesystem::path databasePath() const; // dataDir/NAME.db
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Starts serving on the same data. After an earlier start it asks for the
    // port it had before (so clients configured for it reconnect), unless
    // samePort is false, then a free port is taken.
    void start(bool samePort = true);
    // SIGTERM, then waits; returns the exit code (0 for a clean end).
    int stop();
    // SIGKILL, then waits.
    void kill();
    // Sends a signal (e.g. SIGSTOP/SIGCONT); after SIGSTOP it returns once
    // every thread of the server has stopped.
    void signal(int sig);

    // Everything the server wrote to standard error so far (all runs).
    std::string log() const;

    // SQL straight on the database file (sqlite3, busy timeout 5 s).
    void exec(const std::string &sql) const;                  // one or more statements
    std::vector<SqlRow> query(const std::string &sql) const;  // rows of one statement
    std::string scalar(const std::string &sql) const;         // first cell; "" for none/NULL

    // Runs the server binary with the given arguments to its end.
    static CommandResult run(const std::vector<std::string> &args,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
    static std::filesystem::path binary();

private:
    void reap(std::chrono::milliseconds timeout);

    ServerOptions m_options;
    std::filesystem::path m_dataDir;
    std::string m_host = "127.0.0.1";
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
    int m_stdout = -1; // read end of the server's standard output
};

} // namespace qv::test
