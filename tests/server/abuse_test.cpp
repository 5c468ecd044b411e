// What a hostile client or an unlucky operator tries against a running
// server: databases deleted under writers, answers beyond the memory budget,
// absurd SQL, floods of connections and slow senders. Each gets a clear
// answer, nothing half-done is stored, and the others go on being served.

#include "tests/server/wire.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::string retCode(const Response &r) { return r.ok && r.params.size() == 5 ? r.params[4].asString() : r.error; }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string batchFrame(const std::string &database, Array statements, const std::string &type = "更新派位状态") {
    const auto n = static_cast<std::int64_t>(statements.size());
    return protocol::encodeRequest(
        {kMethodPrefix + "RemExeSqlCmd", {database, type, Value(std::move(statements)), Value(n), ""}});
}

// A batch that holds the write turn for a second or two.
const std::string kLongInsert = "insert into SchoolInfo with recursive n(x) as (select 1 union all select x + 1 from n "
                                "where x < 2000000) select x + 10, 'x', 0 from n";

TEST(DeletedDatabase, AWriterQueuedBehindTheDeletionIsRefusedNotAnsweredOk) {
    ServerProcess server;
    Client holder(server);
    Client deleter(server);
    Client writer(server);
    // The writer's connection has the database open before it is deleted.
    ASSERT_TRUE(writer.call("RemGetValues", {"Tesquor", "select count(*) as n from UserInfo", "n"}).ok);

    holder.socket.sendFrame(batchFrame("Tesquor", {kLongInsert}));
    std::this_thread::sleep_for(300ms); // the long batch holds the turn
    deleter.socket.sendFrame(
        protocol::encodeRequest({kMethodPrefix + "RemDeleteAccDB", {"Tesquor", "Tesquor", ""}}));
    std::this_thread::sleep_for(300ms); // the deletion waits behind it
    writer.socket.sendFrame(batchFrame("Tesquor", {"update UserInfo set CurState='获得派位' where UserID=3"}));

    const auto held = answerWithin(holder.socket, 20s);
    const auto deleted = answerWithin(deleter.socket, 20s);
    const auto written = answerWithin(writer.socket, 20s);
    ASSERT_TRUE(held && deleted && written) << server.log();
    EXPECT_EQ(held->result, Value(true)) << retCode(*held);
    ASSERT_TRUE(deleted->ok) << deleted->error;
    EXPECT_EQ(deleted->result, Value(true)) << deleted->params.at(2).asString();
    EXPECT_FALSE(std::filesystem::exists(server.databasePath()));
    // Its batch went into no database: it must not be answered ok.
    ASSERT_TRUE(written->ok) << written->error;
    EXPECT_EQ(written->result, Value(false)) << retCode(*written);
    EXPECT_TRUE(contains(retCode(*written), "已被删除或替换")) << retCode(*written);

    // The name can be made anew and written at once, on the same connection.
    ASSERT_EQ(deleter.call("RemCreateAccDB", {"Tesquor", "Tesquor", ""}).result, Value(true));
    Client again(server);
    const Response r = again.call("RemExeSqlCmd", {"Tesquor", "t", Array{"insert into SchoolInfo values (5, 'x', 0)"},
                                                   1, ""});
    EXPECT_EQ(r.result, Value(true)) << retCode(r);
    const Response w = writer.call("RemExeSqlCmd", {"Tesquor", "t", Array{"insert into SchoolInfo values (6, 'x', 0)"},
                                                    1, ""});
    EXPECT_EQ(w.result, Value(true)) << retCode(w);
    EXPECT_EQ(server.scalar("select group_concat(SchoolID) from SchoolInfo"), "5,6");
}

} // namespace
} // namespace qv::test
