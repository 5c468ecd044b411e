// qorvane-server: the application server of the admission-lottery client.
//
//   qorvane-server serve [--data-dir DIR] [--listen ADDR] [--port N] [--refuse-sign-in TEXT]
//                        [--statement-timeout SECONDS] [--shutdown-grace SECONDS] [--max-memory MiB]
//                        [--max-connections N] [--io-timeout SECONDS]
//   qorvane-server init  --data-dir DIR --database NAME [--demo] [--applicants N] [--admin-password P]
//                        [--sign-in-key KEY]

#include "server/demo.h"
#include "server/server.h"

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <iostream>
#include <malloc.h>
#include <map>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kUsage =
    "usage:\n"
    "  qorvane-server serve [--data-dir DIR] [--listen ADDR] [--port N] [--refuse-sign-in TEXT]\n"
    "                       [--statement-timeout SECONDS] [--shutdown-grace SECONDS] [--max-memory MiB]\n"
    "                       [--max-connections N] [--io-timeout SECONDS]\n"
    "  qorvane-server init  --data-dir DIR --database NAME [--demo] [--applicants N] [--admin-password P]\n"
    "                       [--sign-in-key KEY]\n"
    "serve defaults: --data-dir data --listen 127.0.0.1 --port 211 --statement-timeout 60\n"
    "  --shutdown-grace 30 --max-memory 1024 --max-connections 1000 --io-timeout 60\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// --help where an option may stand: the usage is printed, and nothing else is done.
struct HelpAsked {};

// Options of one command: each --name with a value, or a flag from `flags`.
std::map<std::string, std::string> parseOptions(int argc, char **argv, const std::set<std::string> &valued,
                                                const std::set<std::string> &flags) {
    std::map<std::string, std::string> out;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") throw HelpAsked{};
        if (flags.count(arg)) {
            out[arg] = "";
        } else if (valued.count(arg)) {
            // An option in its place means the value was left out.
            if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))
                throw UsageError(arg + " needs a value");
            out[arg] = argv[++i];
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    return out;
}

long parseNumber(const std::string &text, const std::string &option, long low, long high) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value < low || value > high)
        throw UsageError(option + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return value;
}

// The soft descriptor limit raised to the hard one, so that as many
// connections as the system allows can be served.
void raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int serve(int argc, char **argv) {
    auto options = parseOptions(argc, argv,
                                {"--data-dir", "--listen", "--port", "--refuse-sign-in", "--statement-timeout",
                                 "--shutdown-grace", "--max-memory", "--max-connections", "--io-timeout"},
                                {});
    qv::server::Config config;
    config.dataDir = options.count("--data-dir") ? options["--data-dir"] : "data";
    if (options.count("--refuse-sign-in")) config.refuseSignIn = options["--refuse-sign-in"];
    const std::string address = options.count("--listen") ? options["--listen"] : "127.0.0.1";
    const auto port = static_cast<std::uint16_t>(
        options.count("--port") ? parseNumber(options["--port"], "--port", 0, 65535) : 211);
    auto number = [&](const char *option, long fallback, long low, long high) {
        return options.count(option) ? parseNumber(options[option], option, low, high) : fallback;
    };
    constexpr long kDay = 24 * 3600;
    config.statementTimeoutSeconds = static_cast<int>(number("--statement-timeout", 60, 1, kDay));
    config.shutdownGraceSeconds = static_cast<int>(number("--shutdown-grace", 30, 0, kDay));
    config.ioTimeoutSeconds = static_cast<int>(number("--io-timeout", 60, 1, kDay));
    config.maxConnections = static_cast<int>(number("--max-connections", 1000, 1, 1'000'000));
    const long maxMemoryMiB = number("--max-memory", 1024, 1, 16L * 1024 * 1024);
    qv::server::MemoryBudget budget(static_cast<std::size_t>(maxMemoryMiB) * 1024u * 1024u);
    config.budget = &budget;

    raiseDescriptorLimit();
    // glibc gives threads arenas of their own and keeps what they free; a
    // bounded number of arenas (the server also trims them as connections
    // end) gives the memory of closed connections back.
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));

    // SIGINT, SIGTERM and SIGHUP are taken from a signalfd by the accepting
    // loop; blocked here, before any thread starts, so that every thread
    // inherits it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stopFd < 0) throw std::runtime_error("signalfd failed");

    qv::server::setUpSqlite(config);
    qv::server::removeUnfinishedFiles(config.dataDir);
    qv::server::Server server(config);
    server.listen(address, port);
    std::printf("listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);
    if (!server.run(stopFd)) {
        // Some connection did not end within the bound: leave without it
        // (a transaction it may hold is rolled back when the database is next opened).
        std::fflush(stderr);
        std::_Exit(0);
    }
    ::close(stopFd);
    return 0;
}

int init(int argc, char **argv) {
    auto options = parseOptions(argc, argv,
                                {"--data-dir", "--database", "--applicants", "--admin-password", "--sign-in-key"},
                                {"--demo"});
    if (!options.count("--data-dir")) throw UsageError("init needs --data-dir");
    if (!options.count("--database")) throw UsageError("init needs --database");
    qv::server::InitOptions init;
    init.dataDir = options["--data-dir"];
    init.database = options["--database"];
    init.demo = options.count("--demo") > 0;
    if (!init.demo && (options.count("--applicants") || options.count("--admin-password") ||
                       options.count("--sign-in-key")))
        throw UsageError("--applicants, --admin-password and --sign-in-key go with --demo");
    if (options.count("--applicants"))
        init.applicants = static_cast<int>(parseNumber(options["--applicants"], "--applicants", 0, 10'000'000));
    if (options.count("--admin-password")) init.adminPassword = options["--admin-password"];
    if (options.count("--sign-in-key")) {
        init.signInKey = options["--sign-in-key"];
        if (!qv::server::isValidSignInKey(init.signInKey))
            throw UsageError("--sign-in-key must be exactly 8 printable ASCII characters");
    }
    if (!qv::server::isValidDatabaseName(init.database))
        throw UsageError("a database name is 1 to 64 letters, digits or underscores");
    qv::server::initDatabase(init);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "--help") throw HelpAsked{};
        if (command == "serve") return serve(argc, argv);
        if (command == "init") return init(argc, argv);
        throw UsageError(command.empty() ? "no command given" : "unknown command " + command);
    } catch (const HelpAsked &) {
        std::cout << kUsage;
        return 0;
    } catch (const UsageError &e) {
        std::cerr << "qorvane-server: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "qorvane-server: " << e.what() << "\n";
        return 1;
    }
}
