#pragma once
// The server's own texts that reach the manager, in one place. Every
// refusal or error says, in this order: what went wrong, whether anything
// was carried out ("本次操作未执行", or "所有更改均已撤销" once a write was
// rolled back), then what to do. Numbers and Latin words stand next to the
// Chinese without spaces; what only a maintainer can use (SQLite's words, a
// request's name) goes in brackets.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::server::texts {

// What became of the request.
enum class Kept {
    NotRun, // nothing was carried out
    Undone, // a write was begun and rolled back
};

inline constexpr std::string_view kNotRun = "本次操作未执行";
inline constexpr std::string_view kUndone = "所有更改均已撤销";

// What to do.
inline constexpr std::string_view kRetryLater = "请稍后重试";
inline constexpr std::string_view kUseMatchingClient = "请使用与本服务器版本相符的客户端程序";
inline constexpr std::string_view kTellMaintainer = "请通知服务器的维护人员";
inline constexpr std::string_view kSignInAfterRestart = "请在服务器重新启动后重新启动本程序并登录";

// "REASON，本次操作未执行，ADVICE" (no advice: the text ends after what was kept).
inline std::string refusal(std::string_view reason, Kept kept, std::string_view advice) {
    std::string text(reason);
    text += "，";
    text += kept == Kept::NotRun ? kNotRun : kUndone;
    if (!advice.empty()) {
        text += "，";
        text += advice;
    }
    return text;
}

inline constexpr std::string_view kOutOfMemory = "服务器内存不足";
inline constexpr std::string_view kShuttingDown = "服务器正在关闭";

// The answers that the server itself gives (texts of error responses).
inline std::string outOfMemory(Kept kept) { return refusal(kOutOfMemory, kept, kRetryLater); }
inline std::string shuttingDown(Kept kept) { return refusal(kShuttingDown, kept, kSignInAfterRestart); }
inline std::string timedOut(int seconds, Kept kept) {
    return refusal("服务器处理这项操作超过了" + std::to_string(seconds) + "秒的时限", kept, kRetryLater);
}
inline std::string clientGone(Kept kept) { return refusal("客户端已断开连接", kept, {}); }
inline std::string connectionsFull(int limit) {
    return refusal("服务器的连接数已满（" + std::to_string(limit) + "）", Kept::NotRun, kRetryLater);
}
// A request that could not be read, or is no request that this server
// knows: the protocol's words first.
inline constexpr std::string_view kClosedSignInAgain = "连接已关闭，请重新启动本程序并登录";
inline std::string unreadable(std::string_view reason) { return refusal(reason, Kept::NotRun, kClosedSignInAgain); }
inline std::string badRequest(std::string_view reason) { return refusal(reason, Kept::NotRun, kUseMatchingClient); }

// The connection is closed after these; written out whole, since they are
// sent when there may be no memory left to build a text.
inline constexpr std::string_view kOutOfMemoryClosing = "服务器内存不足，本次操作未执行，连接已关闭，请重新启动本程序并登录";
inline constexpr std::string_view kInternalErrorClosing = "服务器内部出错，本次操作未执行，连接已关闭，请重新启动本程序并登录";
// An answer beyond the frame limit.
inline std::string answerTooBig(Kept kept) {
    if (kept == Kept::Undone) return refusal("应答超过64MB，无法发送", kept, "请减少一次提交的数据后重试");
    return refusal("查询结果超过64MB，无法发送", kept, "请缩小查询范围后重试");
}

// The usual failures of SQLite in plain words; SQLite's own follow in
// brackets (see ServerError::fromSqlite).
inline constexpr std::string_view kDiskFull = "服务器的磁盘已满";
inline constexpr std::string_view kDiskFullAdvice = "请通知服务器的维护人员腾出磁盘空间后重试";
inline constexpr std::string_view kDiskError = "服务器读写磁盘时出错";
inline constexpr std::string_view kDiskErrorAdvice = "请通知服务器的维护人员检查磁盘后重试";
inline constexpr std::string_view kDamaged = "服务器上的数据库文件已损坏";
inline constexpr std::string_view kDamagedAdvice = "请通知服务器的维护人员用备份恢复数据";
inline constexpr std::string_view kReadOnly = "服务器上的数据库文件不允许写入";
inline constexpr std::string_view kReadOnlyAdvice = "请通知服务器的维护人员检查文件的写入权限";
inline constexpr std::string_view kBusy = "服务器上的数据库正被其他操作占用";

// What leads SQLite's words when the SQL itself is at fault.
inline constexpr std::string_view kBadQuery = "查询有误";
inline constexpr std::string_view kDataError = "服务器处理数据时出错";
inline std::string badStatement(std::int64_t index) { return "第" + std::to_string(index) + "条指令有误"; }

} // namespace qv::server::texts
