// A server on a full disk: the data directory is a small file system of its
// own (tmpfs, mounted by the test as root), filled to the last page. Reads
// are answered; whatever needs the disk is refused in plain words, saying
// that the server's disk is full and what was kept.

#include "server/texts.h"
#include "tests/server/client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace qv::test {
namespace {

namespace texts = qv::server::texts;

std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A tmpfs of 2 MiB over a directory, holding what the directory held
// (files only); unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path &dir) : m_dir(dir) {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file()) files.emplace_back(entry.path().filename().string(), readFile(entry.path()));
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
            m_error = std::strerror(errno);
            return;
        }
        m_mounted = true;
        for (const auto &[name, bytes] : files) std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const { return m_mounted; }
    const std::string &error() const { return m_error; }

    // Writes a file until no byte more fits.
    void fill() {
        const int fd = ::open((m_dir / "fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string chunk(65536, 'x');
        for (std::size_t size = chunk.size(); size > 0;) {
            const ssize_t n = ::write(fd, chunk.data(), size);
            if (n < 0) {
                ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
                size /= 2;
            }
        }
        ::close(fd);
    }
    void makeRoom() { std::filesystem::remove(m_dir / "fill"); }

private:
    std::filesystem::path m_dir;
    bool m_mounted = false;
    std::string m_error;
};

bool contains(const std::string &text, std::string_view part) { return text.find(part) != std::string::npos; }

// The accounts of the school still waiting: 50 applicants, Admin and Guest.
const std::string kWaiting = "select UserID from UserInfo where CurState='审核通过' and RegSchoolID=1";
constexpr std::size_t kWaitingRows = 52;
const std::string kBatchOf3 = "update UserInfo set CurState='获得派位' where UserID=3 and RegSchoolID=1";

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options;
        options.applicants = 50;
        options.startServing = false;
        server.emplace(options);
        disk.emplace(server->dataDir());
        if (!disk->mounted())
            GTEST_SKIP() << "cannot mount a small file system for the data directory (this needs root): "
                         << disk->error();
    }

    Response batch(Client &client) {
        return client.call("RemExeSqlCmd", {"Tesquor", "更新派位状态", Value(Array{kBatchOf3}), 1, ""});
    }
    Response waiting(Client &client) { return client.call("RemGetData", {"Tesquor", kWaiting}); }

    std::optional<ServerProcess> server;
    std::optional<SmallDisk> disk; // unmounted before the server's directory goes
};

// Started on a full disk: SQLite cannot make the WAL's index there, yet
// reads are answered, by one client after the other; a write says the disk
// is full and that nothing was carried out; once there is room again,
// writes go on.
TEST_F(FullDisk, StartedOnItAnswersReadsAndRefusesWritesInPlainWords) {
    disk->fill();
    server->start();
    Client first(*server);
    Client second(*server);
    for (Client *client : {&first, &second, &first}) {
        const Response r = waiting(*client);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.result.asPacket()->rows.size(), kWaitingRows);
    }
    const Response setting =
        second.call("RemGetValues", {"Tesquor", "select StartValue from SystemSet where SetName='ShakNum'", "StartValue"});
    ASSERT_TRUE(setting.ok) << setting.error;
    EXPECT_EQ(setting.result, Value("10"));

    const std::string kept = std::string(texts::kNotRun) + "，" + std::string(texts::kDiskFullAdvice) + "。";
    const Response refused = batch(first);
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(refused.result, Value(false));
    const std::string message = refused.params.at(4).asString();
    EXPECT_EQ(message.rfind("更新派位状态失败：服务器的磁盘已满（", 0), 0u) << message;
    EXPECT_TRUE(contains(message, kept)) << message;

    const Response settings = second.call("RemEditSystemSet", {"Tesquor", "1", Value(Array{"5", "高速", "名单"}), 3, ""});
    ASSERT_TRUE(settings.ok) << settings.error;
    EXPECT_EQ(settings.result, Value(false));
    EXPECT_EQ(settings.params.at(4).asString().rfind("摇号设置保存失败：服务器的磁盘已满（", 0), 0u)
        << settings.params.at(4).asString();

    const Response backup = first.call("RemBackupAccDB", {"Tesquor", "Tesquor", "Copy", ""});
    ASSERT_TRUE(backup.ok) << backup.error;
    EXPECT_EQ(backup.result, Value(false));
    EXPECT_EQ(backup.params.at(3).asString().rfind("备份数据库失败：服务器的磁盘已满（", 0), 0u)
        << backup.params.at(3).asString();

    disk->makeRoom();
    const Response stored = batch(second);
    ASSERT_TRUE(stored.ok) << stored.error;
    EXPECT_EQ(stored.result, Value(true)) << stored.params.at(4).asString();
    const Response after = waiting(first);
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.result.asPacket()->rows.size(), kWaitingRows - 1);
}

// The disk fills while the server runs: a batch begun is rolled back, and
// says so.
TEST_F(FullDisk, FilledWhileServingRollsABatchBackAndSaysSo) {
    server->start();
    Client client(*server);
    ASSERT_TRUE(waiting(client).ok);
    disk->fill();
    const Response refused = batch(client);
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(refused.result, Value(false));
    const std::string message = refused.params.at(4).asString();
    EXPECT_EQ(message.rfind("更新派位状态失败：服务器的磁盘已满（", 0), 0u) << message;
    EXPECT_TRUE(contains(message, std::string(texts::kUndone) + "，" + std::string(texts::kDiskFullAdvice) + "。"))
        << message;
    const Response still = waiting(client);
    ASSERT_TRUE(still.ok) << still.error;
    EXPECT_EQ(still.result.asPacket()->rows.size(), kWaitingRows);
}

} // namespace
} // namespace qv::test
