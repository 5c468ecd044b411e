// qorvane-server: the application server of the admission-lottery client.
//
//   qorvane-server serve [--data-dir DIR] [--listen ADDR] [--port N] [--refuse-sign-in TEXT]
//                        [--statement-timeout SECONDS]
//   qorvane-server init  --data-dir DIR --database NAME [--demo] [--applicants N] [--admin-password P]
//                        [--sign-in-key KEY]

#include "server/demo.h"
#include "server/server.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr const char *kUsage =
    "usage:\n"
    "  qorvane-server serve [--data-dir DIR] [--listen ADDR] [--port N] [--refuse-sign-in TEXT]\n"
    "                       [--statement-timeout SECONDS]\n"
    "  qorvane-server init  --data-dir DIR --database NAME [--demo] [--applicants N] [--admin-password P]\n"
    "                       [--sign-in-key KEY]\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one command: each --name with a value, or a flag from `flags`.
std::map<std::string, std::string> parseOptions(int argc, char **argv, const std::set<std::string> &valued,
                                                const std::set<std::string> &flags) {
    std::map<std::string, std::string> out;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (flags.count(arg)) {
            out[arg] = "";
        } else if (valued.count(arg)) {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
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

int serve(int argc, char **argv) {
    auto options =
        parseOptions(argc, argv, {"--data-dir", "--listen", "--port", "--refuse-sign-in", "--statement-timeout"}, {});
    qv::server::Config config;
    config.dataDir = options.count("--data-dir") ? options["--data-dir"] : "data";
    if (options.count("--refuse-sign-in")) config.refuseSignIn = options["--refuse-sign-in"];
    if (options.count("--statement-timeout"))
        config.statementTimeoutSeconds =
            static_cast<int>(parseNumber(options["--statement-timeout"], "--statement-timeout", 1, 86400));
    const std::string address = options.count("--listen") ? options["--listen"] : "127.0.0.1";
    const auto port = static_cast<std::uint16_t>(
        options.count("--port") ? parseNumber(options["--port"], "--port", 0, 65535) : 211);

    // SIGINT and SIGTERM are taken from a signalfd by the accepting loop;
    // blocked here, before any thread starts, so that every thread inherits it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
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
    server.run(stopFd);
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
        if (command == "serve") return serve(argc, argv);
        if (command == "init") return init(argc, argv);
        throw UsageError(command.empty() ? "no command given" : "unknown command " + command);
    } catch (const UsageError &e) {
        std::cerr << "qorvane-server: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "qorvane-server: " << e.what() << "\n";
        return 1;
    }
}
