// `qorvane-server init` interrupted, and the command line, run as the real
// binary.

#include "protocol/des.h"
#include "tests/server/client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts the server binary with `args`, its output thrown away.
pid_t spawn(const std::vector<std::string> &args) {
    // execv needs a null-ended array of char pointers. These point into all, which lives until
    // execv, and the binary path serves both as argv[0] and as the file run.
    std::vector<std::string> all{ServerProcess::binary().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // In the child, output goes to /dev/null. If execv fails, _exit(127) ends the child at once,
    // so it never returns into the test framework as a second copy of the test.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// Waits (bounded) for a child to end; true when it did, with its status.
bool reaped(pid_t pid, std::chrono::seconds limit, int *status = nullptr) {
    // Polls with WNOHANG every 10 ms until the deadline. On timeout the child is killed and reaped
    // with a blocking wait so no zombie stays, and false is returned without touching status.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int ended = 0;
        if (::waitpid(pid, &ended, WNOHANG) == pid) {
            if (status) *status = ended;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> filesStartingWith(const std::filesystem::path &dir, const std::string &prefix) {
    // rfind(prefix, 0) matches only at position 0, so the unfinished names, which begin with a
    // dot, are never listed under the final name.
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

// Gives 0 when no file matches. The error_code form skips a file that vanished between listing and
// sizing, as can happen while an init or backup renames or removes its files during the test's
// polling, instead of throwing.
std::uintmax_t largestSize(const std::filesystem::path &dir, const std::string &prefix) {
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (const auto &name : filesStartingWith(dir, prefix)) {
        const auto n = std::filesystem::file_size(dir / name, ec);
        if (!ec) largest = std::max(largest, n);
    }
    return largest;
}

// An init of 5,000,000 applicants runs long enough to be caught. Once a file of the unfinished or
// final name reaches 1 MiB (1 << 20 = 1,048,576 bytes), init gets SIGTERM, must end within 30 s
// and must leave only unfinished files. A rerun without --applicants must then report removing
// those files and leave none.
TEST(InterruptedInit, LeavesNothingUnderTheNameAndARerunSucceeds) {
    ServerOptions options;
    // Because Other is served from the same directory, the prefix checks for Tesquor see only the
    // init's files.
    options.database = "Other"; // a data directory that a server also serves
    options.startServing = false;
    ServerProcess server(options);
    const auto dir = server.dataDir();
    const std::string unfinished = ".Tesquor.db.partial-";

    const pid_t init = spawn({"init", "--data-dir", dir.string(), "--database", "Tesquor", "--demo", "--applicants",
                              "5000000"});
    // Under way: the applicants are going into a WAL (of the unfinished database).
    const auto underWay = [&] { return std::max(largestSize(dir, unfinished), largestSize(dir, "Tesquor")) >= (1u << 20); };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!underWay() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(underWay()) << "init did not get under way";
    ::kill(init, SIGTERM);
    ASSERT_TRUE(reaped(init, std::chrono::seconds(30)));

    EXPECT_EQ(filesStartingWith(dir, "Tesquor"), std::vector<std::string>{}) << "files under the final name";
    EXPECT_FALSE(filesStartingWith(dir, unfinished).empty()) << "what the interrupted init left";

    const auto rerun = ServerProcess::run({"init", "--data-dir", dir.string(), "--database", "Tesquor", "--demo"});
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    EXPECT_NE(rerun.err.find("removed unfinished file"), std::string::npos) << rerun.err;
    EXPECT_EQ(filesStartingWith(dir, unfinished), std::vector<std::string>{}) << "leftovers";

    // Admin signs in: the client compares the stored form of the password.
    server.start();
    Client client(server);
    // Sign-in compares stored forms, so the rerun's Admin row must hold the hex DES cipher of this
    // password under kSignInKey. The UTF-16 result is narrowed unit by unit to compare with the
    // text result.
    const std::u16string hex = des::DesCipherHex(u"908172", des::kSignInKey);
    const Response r =
        client.call("RemGetValues", {"Tesquor", "select UserPwd from UserInfo where LoginID='Admin'", "UserPwd"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result, Value(std::string(hex.begin(), hex.end())));
    EXPECT_TRUE(client.call("RemLoginCheck", {""}).result == Value(true));
}

// Init is frozen with SIGSTOP as soon as its unfinished file holds any byte, so it is mid-build
// however fast the machine is. underWay and the final-name check run after the stop, because the
// poll may have ended on its deadline or init may already have finished.
TEST(InitUnderWay, ASecondInitIsRefusedAndAServerStartedMeanwhileLeavesItAlone) {
    ServerOptions options;
    options.database = "Other";
    options.startServing = false;
    ServerProcess server(options);
    const auto dir = server.dataDir();
    const std::string unfinished = ".Tesquor.db.partial-";
    constexpr int kApplicants = 300'000;

    const pid_t init = spawn({"init", "--data-dir", dir.string(), "--database", "Tesquor", "--demo", "--applicants",
                              std::to_string(kApplicants)});
    // Under way (its database has begun to fill); stopped there, so that it
    // is still being built whatever this machine's speed.
    const auto underWay = [&] { return largestSize(dir, unfinished) > 0; };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!underWay() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(init, SIGSTOP);
    ASSERT_TRUE(underWay()) << "init did not get under way";
    ASSERT_TRUE(filesStartingWith(dir, "Tesquor").empty()) << "init finished before it was stopped";
    // These names must come through both the refused second init and a server start unchanged,
    // showing that neither one removed a file another live process was writing.
    const auto building = filesStartingWith(dir, unfinished);

    const auto second = ServerProcess::run({"init", "--data-dir", dir.string(), "--database", "Tesquor", "--demo"});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("数据库Tesquor正在由另一个进程建立，请等它完成后再试"), std::string::npos) << second.err;
    EXPECT_EQ(filesStartingWith(dir, unfinished), building) << "the second init touched the first one's files";

    server.start(); // listening: the leftovers have been looked at
    EXPECT_EQ(filesStartingWith(dir, unfinished), building) << "the start removed the init's files";
    EXPECT_NE(server.log().find("kept unfinished file " + unfinished), std::string::npos) << server.log();

    ::kill(init, SIGCONT);
    int status = -1;
    // After SIGCONT the init must finish on its own within 90 s, exit with 0 and leave no
    // unfinished file, even though a server started while it was stopped.
    ASSERT_TRUE(reaped(init, std::chrono::seconds(90), &status)) << "init did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "init failed, status " << status;
    EXPECT_EQ(filesStartingWith(dir, unfinished), std::vector<std::string>{}) << "leftovers";
    Client client(server);
    // 300,000 applicants plus two more accounts give 300,002 rows, read through a server that
    // started before the database had its final name.
    const Response r = client.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo", "n"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result, Value(std::to_string(kApplicants + 2)));
}

// A database grown by about 80 MB (20,000 names of 4,000 bytes, schools 100,001 to 120,000) makes
// the copy slow enough to catch. The server is frozen mid-backup, and an init of the copy's name
// must be refused and leave the backup's files alone.
TEST(BackupUnderWay, AnInitOfItsNameIsRefusedAndItsFilesAreKept) {
    ServerProcess server;
    const auto dir = server.dataDir();
    const std::string unfinished = ".Copy.db.partial-";
    // A database of about 80 MiB, so that its copy takes a while.
    server.exec("insert into SchoolInfo with recursive n(x) as (select 1 union all select x + 1 from n where x < "
                "20000) select 100000 + x, printf('%.*c', 4000, 'x'), 0 from n");
    Client client(server);
    // Uses sendFrame alone, not call, since call would wait for the answer and the server must be
    // frozen before it can give one.
    client.socket.sendFrame(protocol::encodeRequest(
        {kMethodPrefix + "RemBackupAccDB", {"Tesquor", "Tesquor", "Copy", ""}}));
    // Copying (its unfinished file has begun to fill); the server is stopped
    // there, so that the copy is still being built whatever this machine's speed.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (largestSize(dir, unfinished) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopping the whole server freezes the backup mid-copy. The checks after the stop catch a
    // copy that had already finished.
    server.signal(SIGSTOP);
    ASSERT_GT(largestSize(dir, unfinished), 0u) << "the backup did not get under way";
    ASSERT_TRUE(filesStartingWith(dir, "Copy").empty()) << "the backup finished before the server was stopped";
    const auto building = filesStartingWith(dir, unfinished);

    const auto init = ServerProcess::run({"init", "--data-dir", dir.string(), "--database", "Copy"});
    EXPECT_NE(init.exitCode, 0);
    EXPECT_NE(init.err.find("数据库Copy正在由另一个进程建立，请等它完成后再试"), std::string::npos) << init.err;
    EXPECT_EQ(filesStartingWith(dir, unfinished), building) << "the init touched the backup's files";

    server.signal(SIGCONT);
    // Reads the answer to the backup request sent before the stop, which the server gives once it
    // is resumed.
    const Response r = protocol::decodeResponse([&] {
        std::string frame;
        client.socket.receiveFrame(frame);
        return frame;
    }());
    ASSERT_TRUE(r.ok && r.result == Value(true)) << r.error << server.log();
    EXPECT_EQ(filesStartingWith(dir, unfinished), std::vector<std::string>{}) << "leftovers";
    const Response copied = client.call("RemGetValues", {"Copy", "select count(*) as n from SchoolInfo", "n"});
    ASSERT_TRUE(copied.ok) << copied.error;
    // 20,001 is the 20,000 rows inserted above plus one school the database already held.
    EXPECT_EQ(copied.result, Value(std::string("20001")));
}

// ---- the command line ------------------------------------------------------

struct CommandCase {
    const char *name;
    std::vector<std::string> args; // "DIR" stands for an empty directory
    int exitCode;
    std::string out; // what standard output holds ("" for nothing)
    std::string err; // what standard error holds ("" for nothing)
};

// Each case gets a fresh empty directory from mkdtemp, which fills in the XXXXXX in place. Its
// path replaces every DIR argument, and it must still be empty afterwards, since neither help nor
// a mistake may create anything. An empty expected text means the stream must be wholly empty, and
// every mistake must also print the usage on standard error.
TEST(CommandLine, HelpPrintsTheUsageAndMistakesAreNamed) {
    const std::string usage = "usage:\n  qorvane-server serve";
    // --help anywhere among valid options prints the usage with exit 0. A value-taking option
    // followed by another option is a mistake with exit 2, even when that option is --help.
    const std::vector<CommandCase> cases = {
        {"help", {"--help"}, 0, usage, ""},
        {"init help", {"init", "--help"}, 0, usage, ""},
        {"serve help", {"serve", "--help"}, 0, usage, ""},
        {"help among options", {"init", "--data-dir", "DIR", "--database", "Made", "--help"}, 0, usage, ""},
        {"no command", {}, 2, "", "no command given"},
        {"unknown command", {"start"}, 2, "", "unknown command start"},
        {"unknown option", {"init", "--bogus"}, 2, "", "unknown argument --bogus"},
        {"option without value", {"init", "--data-dir"}, 2, "", "--data-dir needs a value"},
        {"option for a value", {"serve", "--data-dir", "--help"}, 2, "", "--data-dir needs a value"},
        {"option for a value among others", {"init", "--data-dir", "--database", "Made"}, 2, "", "--data-dir needs a value"},
        {"bad number", {"serve", "--port", "x"}, 2, "", "--port must be a whole number from 0 to 65535"},
        {"missing database", {"init", "--data-dir", "DIR"}, 2, "", "init needs --database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string pattern = (std::filesystem::temp_directory_path() / "qorvane-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const std::filesystem::path dir = pattern;
        std::vector<std::string> args = c.args;
        for (auto &a : args)
            if (a == "DIR") a = dir.string();
        const CommandResult r = ServerProcess::run(args, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.out.empty()) EXPECT_EQ(r.out, "");
        else EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.err.empty()) EXPECT_EQ(r.err, "");
        else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(usage), std::string::npos) << "the usage follows a mistake";
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing was made";
        std::filesystem::remove_all(dir);
    }
}

} // namespace
} // namespace qv::test
