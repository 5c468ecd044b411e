#include "server/stop.h"

namespace qv::server {

std::string RequestStop::text(Cause cause, bool write) const {
    const std::string notStored = write ? "，本次操作未生效（已回滚）" : "";
    switch (cause) {
    case Cause::Timeout:
        return "请求执行超过 " + std::to_string(m_limitSeconds) + " 秒，已中止" + notStored;
    case Cause::Shutdown: return "服务器正在关闭" + notStored + "，请稍后重试";
    case Cause::ClientGone: return "客户端已断开" + notStored;
    case Cause::None: break;
    }
    return {};
}

} // namespace qv::server
