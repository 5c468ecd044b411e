/*
 * Implements ServerProcess by running the server binary as child processes. The constructor makes
 * a temporary directory and runs `init` to its end through run(). start() launches `serve` and
 * reads its standard output through a pipe until the first line names the port. The child's
 * standard error goes to server.log beside the data directory, which log() reads back and failure
 * messages quote. stop(), kill() and the destructor signal the child and reap it through
 * waitFor(). exec(), query() and scalar() open the database file with sqlite3 on each call, so
 * they work whether or not the server is running.
 */
#include "tests/support/server_process.h"

#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#ifndef QV_SERVER_BINARY
#error "QV_SERVER_BINARY must name the qorvane-server executable"
#endif

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Every error here goes through this function, so callers see one exception type with a common
// prefix.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("ServerProcess: " + what); }

// Reads errno when called, so it is called right after the failing call, before anything else can
// change errno.
std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

// Owns one descriptor and closes it when destroyed. It can be moved, which lets makePipe return
// it, but not assigned, so a held descriptor is never overwritten without being closed.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd &operator=(Fd &&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Hands ownership to the caller, who must close the descriptor; start() keeps the read end in
    // m_stdout this way.
    int release() { return std::exchange(fd, -1); }
};

std::pair<Fd, Fd> makePipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the exec'd child. The child still gets its copies on 1 and
    // 2 through dup2, which does not carry the flag over to the new numbers.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errnoText("pipe"));
    return {Fd(fds[0]), Fd(fds[1])};
}

// Forks and execs the server binary. The child's stdout and stderr go to the
// given descriptors; it is killed if this process dies first.
pid_t spawn(const std::vector<std::string> &args, int outFd, int errFd) {
    const std::string exe = QV_SERVER_BINARY;
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    // The argument vector is built before fork because only async-signal-safe calls may run in the
    // child. The pointers stay valid while `all` lives.
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Recorded before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG
    // took effect.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) fail(errnoText("fork"));
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that has already gone leaves a different getppid(), and the child quits with
        // 127 rather than run on unwatched.
        if (::getppid() != parent) ::_exit(127);
        // Standard input comes from /dev/null; if that open fails, the inherited one stays.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Shell-style code: a child killed by SIGKILL (9) gives 128 + 9 = 137. A status that is neither an
// exit nor a signal gives -1.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// waitpid with a deadline; SIGKILL when it passes. Returns the exit code.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    // With a zero timeout, a child that has not exited at the first check is killed at once; run()
    // relies on this once its own deadline has passed.
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitCodeOf(status);
        // EINTR just retries. Any other waitpid error, such as no such child, gives -1 without
        // killing anything.
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // After SIGKILL the blocking wait ends soon; the loop retries only on EINTR.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return exitCodeOf(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A file that cannot be opened gives an empty string, not an error; allThreadsStopped relies on
// this for threads that have ended.
std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct DbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Db openDb(const std::filesystem::path &path) {
    sqlite3 *raw = nullptr;
    // Without SQLITE_OPEN_CREATE, a missing database file is an error rather than a new empty
    // database.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // The handle is wrapped before the result is checked, because a failed open can still return a
    // handle that must be closed.
    Db db(raw);
    if (rc != SQLITE_OK) fail("cannot open " + path.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    // Waits up to 5 s while the running server holds a lock, instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

} // namespace

std::filesystem::path ServerProcess::binary() { return QV_SERVER_BINARY; }

ServerProcess::ServerProcess(ServerOptions options) : m_options(std::move(options)) {
    // mkdtemp replaces the XXXXXX in place, hence the writable copy. The directory holds data/ and
    // server.log.
    std::string pattern = (std::filesystem::temp_directory_path() / "qorvane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail(errnoText("mkdtemp"));
    const std::filesystem::path root = pattern;
    m_dataDir = root / "data";
    // A constructor that throws runs no destructor, so on any failure the temporary directory is
    // removed here before rethrowing.
    try {
        std::filesystem::create_directory(m_dataDir);
        std::vector<std::string> args{"init", "--data-dir", m_dataDir.string(), "--database", m_options.database};
        if (m_options.demo) {
            args.insert(args.end(), {"--demo", "--applicants", std::to_string(m_options.applicants)});
            if (m_options.adminPassword) args.insert(args.end(), {"--admin-password", *m_options.adminPassword});
        }
        // Extra init arguments come after the generated ones.
        args.insert(args.end(), m_options.initArgs.begin(), m_options.initArgs.end());
        const CommandResult init = run(args);
        if (init.exitCode != 0)
            fail("init failed (exit " + std::to_string(init.exitCode) + "): " + init.err);
        // samePort is false because m_port is still 0 at this point.
        if (m_options.startServing) start(false);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        throw;
    }
}

// Removes the whole mkdtemp directory, log included. The error_code overload keeps the destructor
// from throwing.
ServerProcess::~ServerProcess() {
    if (m_pid > 0) kill();
    std::error_code ec;
    std::filesystem::remove_all(m_dataDir.parent_path(), ec);
}

// For example, database "Tesquor" gives data/Tesquor.db.
std::filesystem::path ServerProcess::databasePath() const { return m_dataDir / (m_options.database + ".db"); }

void ServerProcess::start(bool samePort) {
    if (m_pid > 0) fail("the server is already running");
    // Port 0 lets the server take a free port; samePort reuses the port reported by the last
    // start.
    std::vector<std::string> args{"serve", "--data-dir", m_dataDir.string(), "--listen", m_host, "--port",
                                  std::to_string(samePort ? m_port : 0)};
    if (m_options.refuseSignIn) args.insert(args.end(), {"--refuse-sign-in", *m_options.refuseSignIn});
    args.insert(args.end(), m_options.serveArgs.begin(), m_options.serveArgs.end());

    const std::filesystem::path logPath = m_dataDir.parent_path() / "server.log";
    // Append mode keeps the output of every run in one log.
    Fd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (logFd.fd < 0) fail(errnoText("open " + logPath.string()));
    auto [readEnd, writeEnd] = makePipe();
    m_pid = spawn(args, writeEnd.fd, logFd.fd);
    // The parent's write end must be closed; otherwise read would never see end-of-file when serve
    // exits, and the early-exit check below could not fire.
    writeEnd.reset();
    m_stdout = readEnd.release();

    // Wait for "listening on ADDR:PORT".
    const auto deadline = Clock::now() + m_options.startTimeout;
    std::string out;
    for (;;) {
        // Only the first complete line is examined. Anything but a "listening on" line kills the
        // server and fails.
        const auto nl = out.find('\n');
        if (nl != std::string::npos) {
            const std::string line = out.substr(0, nl);
            const auto colon = line.rfind(':');
            if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
                m_port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
                return;
            }
            kill();
            fail("unexpected first line from serve: " + line);
        }
        // The remaining time is recomputed on each pass, so poll never waits past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill();
            fail("no 'listening on' line within the timeout; log: " + log());
        }
        pollfd p{m_stdout, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) {
            kill();
            fail(errnoText("poll"));
        }
        // A poll timeout or EINTR loops back to the deadline check.
        if (r <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(m_stdout, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is end-of-file: the server closed its standard output before announcing a port.
        if (n <= 0) {
            kill();
            fail("serve ended before listening; log: " + log());
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends no signal and drops the exit code; kill() uses it after SIGKILL.
void ServerProcess::reap(std::chrono::milliseconds timeout) {
    // caller has sent the signal already
    waitFor(m_pid, timeout);
    m_pid = -1;
    if (m_stdout >= 0) ::close(m_stdout);
    m_stdout = -1;
}

// If the server ignores SIGTERM for 10 s, waitFor sends SIGKILL, and the code returned is then
// 137.
int ServerProcess::stop() {
    if (m_pid <= 0) return 0;
    ::kill(m_pid, SIGTERM);
    const int code = waitFor(m_pid, std::chrono::seconds(10));
    m_pid = -1;
    if (m_stdout >= 0) ::close(m_stdout);
    m_stdout = -1;
    return code;
}

void ServerProcess::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    reap(std::chrono::seconds(10));
}

namespace {

// True once every thread of the process is stopped (state T in /proc).
bool allThreadsStopped(pid_t pid) {
    // /proc lists one entry per thread of the process.
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    bool any = false;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        // "PID (comm) STATE ...": the state follows the last ')'.
        const std::string stat = readFile(task.path() / "stat");
        // The last ')' is searched for because a thread name may itself contain ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue; // the thread ended
        // 'T' is a signal stop and 't' a tracing stop; any other state means a thread is still
        // able to run.
        if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
        any = true;
    }
    // False when no thread could be read or the directory could not be listed, as for a process
    // that has gone.
    return any && !ec;
}

} // namespace

void ServerProcess::signal(int sig) {
    if (m_pid <= 0) return;
    ::kill(m_pid, sig);
    // A stop reaches each thread when it is next scheduled: until then a
    // running thread may still answer. Wait until the whole process stands.
    if (sig == SIGSTOP) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 1 ms and gives up silently after 5 s, returning whether or not every thread
        // has stopped.
        while (!allThreadsStopped(m_pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string ServerProcess::log() const { return readFile(m_dataDir.parent_path() / "server.log"); }

void ServerProcess::exec(const std::string &sql) const {
    Db db = openDb(databasePath());
    char *err = nullptr;
    // sqlite3_exec runs the statements in order and stops at the first error. The message it
    // allocates is freed with sqlite3_free.
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : "unknown error";
        sqlite3_free(err);
        fail("exec failed: " + text);
    }
}

std::vector<SqlRow> ServerProcess::query(const std::string &sql) const {
    Db db = openDb(databasePath());
    sqlite3_stmt *raw = nullptr;
    // Only the first statement in the string is compiled; any further statements are not run.
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        fail(std::string("query failed: ") + sqlite3_errmsg(db.get()));
    // The finalize guard is made only after prepare succeeded.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(raw, sqlite3_finalize);
    std::vector<SqlRow> rows;
    const int columns = sqlite3_column_count(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        SqlRow row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i) {
            // NULL becomes nullopt; every other type comes back as sqlite's text conversion, so
            // integer 5 becomes "5".
            if (sqlite3_column_type(raw, i) == SQLITE_NULL) {
                row.emplace_back();
            } else {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(raw, i));
                // The length comes from sqlite3_column_bytes after the text call, so embedded NUL
                // bytes are kept.
                row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i))));
            }
        }
        rows.push_back(std::move(row));
    }
    // An error during stepping throws, and the rows read so far are discarded.
    if (rc != SQLITE_DONE) fail(std::string("query failed: ") + sqlite3_errmsg(db.get()));
    return rows;
}

std::string ServerProcess::scalar(const std::string &sql) const {
    const auto rows = query(sql);
    if (rows.empty() || rows.front().empty() || !rows.front().front()) return {};
    return *rows.front().front();
}

CommandResult ServerProcess::run(const std::vector<std::string> &args, std::chrono::milliseconds timeout) {
    // Both pipes are read together through poll, so the child cannot block on one full pipe while
    // the other goes unread.
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    const pid_t pid = spawn(args, outWrite.fd, errWrite.fd);
    outWrite.reset();
    errWrite.reset();

    CommandResult result;
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    // Counts the pipes not yet at end-of-file. The loop also ends when the deadline passes or poll
    // fails.
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are included so end-of-file is read after the child exits. A
            // slot set to -1 is then ignored by poll.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // A pipe still open means the deadline passed, so the child is killed at once. Once both pipes
    // have closed, the child gets the full timeout again to exit.
    result.exitCode = waitFor(pid, open > 0 ? std::chrono::milliseconds(0) : timeout);
    return result;
}

} // namespace qv::test
