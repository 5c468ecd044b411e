#pragma once
// Raw bytes on a test's connection, and waiting for what the server does
// with them, each wait bounded so that a server that never answers fails the
// test instead of hanging it.

#include "tests/server/client.h"

#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace qv::test {

inline std::string frameHeader(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

inline void sendRaw(protocol::Socket &socket, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("sending to the server failed");
        sent += static_cast<std::size_t>(n);
    }
}

inline bool readableWithin(const protocol::Socket &socket, std::chrono::milliseconds wait) {
    pollfd p{socket.fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// The next answer, or nothing when none begins within `wait` (or the
// connection ends instead).
inline std::optional<Response> answerWithin(protocol::Socket &socket, std::chrono::milliseconds wait) {
    if (!readableWithin(socket, wait)) return std::nullopt;
    socket.setFrameTimeout(std::chrono::seconds(10));
    std::string frame;
    try {
        if (!socket.receiveFrame(frame)) return std::nullopt;
    } catch (const protocol::ProtocolError &) {
        return std::nullopt;
    }
    return protocol::decodeResponse(frame);
}

// True when the server closes the connection within `wait`; what it still
// sends on the way is read and dropped.
inline bool closedWithin(protocol::Socket &socket, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char sink[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readableWithin(socket, left)) return false;
        const ssize_t n = ::recv(socket.fd(), sink, sizeof sink, 0);
        if (n <= 0) return true;
    }
}

} // namespace qv::test
