#pragma once
// A test's connection to a real qorvane-server.

#include "protocol/message.h"
#include "tests/support/server_process.h"

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace qv::test {

using protocol::Array;
using protocol::Packet;
using protocol::Response;
using protocol::Value;

inline const std::string kMethodPrefix = "TServerMethods1.";

// A connection whose every send and receive gives up after a bound (a
// ProtocolError), so that a server that never answers fails the test at
// the call instead of hanging it.
class Client {
public:
    static constexpr std::chrono::seconds kWaitBound{90};

    explicit Client(const ServerProcess &server, std::chrono::seconds bound = kWaitBound)
        : socket(protocol::Socket::connectTo(server.host(), server.port(), std::chrono::seconds(5))) {
        const timeval tv{static_cast<time_t>(bound.count()), 0};
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    Response call(const std::string &method, std::vector<Value> params) {
        return protocol::call(socket, {kMethodPrefix + method, std::move(params)});
    }

    protocol::Socket socket;
};

// A batch of one statement that inserts the schools first .. first+rows-1,
// each with a name of 4,000 bytes: a page of the database each.
inline Array pageRowsBatch(int first, int rows) {
    return Array{"insert into SchoolInfo with recursive n(x) as (select 0 union all select x + 1 from n where x < " +
                 std::to_string(rows - 1) + ") select " + std::to_string(first) +
                 " + x, printf('%.*c', 4000, 'x'), 0 from n"};
}

// Everything a test may compare to show that nothing changed: the rows of
// the three tables, the journal mode and the files of the data directory.
inline std::string snapshot(const ServerProcess &server) {
    std::string out = "journal_mode " + server.scalar("pragma journal_mode") + "\n";
    for (const char *sql : {"select * from UserInfo order by UserID", "select * from SchoolInfo order by rowid",
                            "select * from SystemSet order by SysID"}) {
        for (const auto &row : server.query(sql)) {
            for (const auto &cell : row) out += (cell ? *cell : "<null>") + "|";
            out += "\n";
        }
        out += "--\n";
    }
    for (const auto &entry : std::filesystem::directory_iterator(server.dataDir())) {
        const auto name = entry.path().filename().string();
        if (name.size() > 3 && name.substr(name.size() - 3) == ".db") out += name + "\n";
    }
    return out;
}

} // namespace qv::test
