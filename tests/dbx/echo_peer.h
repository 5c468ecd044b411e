#pragma once
// A scripted peer for what a real server cannot show: the exact requests the
// client puts on the wire. It accepts one connection on a free loopback port,
// records every request and answers with success: every parameter sent back
// (texts replaced by "reply <n>", n counting the requests from 1) and a
// result chosen by the method name; an answer that no real server gives
// can be made from it (`reshape`).

#include "protocol/message.h"

#include <arpa/inet.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv::test {

// A listening socket on a free loopback port; its port goes to `port`.
inline int listenOnLoopback(std::uint16_t &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("test peer: cannot listen on loopback");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

class EchoPeer {
public:
    using Reshape = std::function<void(protocol::Response &)>;
    explicit EchoPeer(Reshape reshape = {}) : m_reshape(std::move(reshape)), m_listen(listenOnLoopback(m_port)) {
        m_thread = std::thread([this] { serve(); });
    }

    ~EchoPeer() {
        ::shutdown(m_listen, SHUT_RDWR);
        {
            std::lock_guard lock(m_mutex);
            if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listen);
    }

    std::uint16_t port() const { return m_port; }

    std::vector<protocol::Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    static protocol::Value resultFor(const std::string &method) {
        if (method == "TServerMethods1.RemGetValues") return protocol::Value("value");
        if (method == "TServerMethods1.RemGetData" || method == "TServerMethods1.RemGetDataSet") {
            auto packet = std::make_shared<protocol::Packet>();
            packet->columns = {{"UserID", protocol::ColumnType::Integer}};
            packet->rows = {{protocol::Value(7)}};
            return protocol::Value(std::shared_ptr<const protocol::Packet>(packet));
        }
        return protocol::Value(true);
    }

    void serve() {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard lock(m_mutex);
            m_conn = fd;
        }
        protocol::Socket socket(fd);
        try {
            for (;;) {
                protocol::Request request = protocol::decodeRequest(socket.receiveFrame());
                protocol::Response response;
                response.ok = true;
                std::size_t n;
                {
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                    n = m_requests.size();
                }
                for (const protocol::Value &p : request.params)
                    response.params.push_back(p.isString() ? protocol::Value("reply " + std::to_string(n)) : p);
                response.result = resultFor(request.method);
                if (m_reshape) m_reshape(response);
                socket.sendFrame(protocol::encodeResponse(response));
            }
        } catch (const std::exception &) {
            // the client went away
        }
        std::lock_guard lock(m_mutex);
        m_conn = -1;
    }

    Reshape m_reshape;
    std::uint16_t m_port = 0;
    int m_listen = -1;
    int m_conn = -1;
    mutable std::mutex m_mutex;
    std::vector<protocol::Request> m_requests;
    std::thread m_thread;
};

} // namespace qv::test
