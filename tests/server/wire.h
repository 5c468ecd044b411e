#pragma once
// Raw bytes on a test's connection, and waiting for what the server does
// with them, each wait bounded so that a server that never answers fails the
// test instead of hanging it.

#include "tests/server/client.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>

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

// The number of the server's threads blocked on a lock or a condition (in
// the futex system call). A request waiting in line for the write turn is
// one; a connection resting between requests is not (it waits in poll).
inline int threadsWaitingOnALock(const ServerProcess &server) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(server.pid()) + "/task";
    std::error_code ec;
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "syscall");
        long call = -1;
        if (in >> call && call == SYS_futex) ++n;
    }
    return n;
}

// Waits until at least `n` of the server's threads wait on a lock, seen in
// two looks 60 ms apart (longer than the line's wake-up interval), so that a
// moment's contention does not count. False when `bound` passes first.
inline bool waitUntilThreadsWait(const ServerProcess &server, int n, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool seen = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const bool now = threadsWaitingOnALock(server) >= n;
        if (now && seen) return true;
        seen = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(seen ? 60 : 2));
    }
    return false;
}

// True once the server has read every byte sent on the connection: none
// waits in this side's send queue nor in the server's receive queue (the
// kernel's TCP table, IPv4 loopback).
inline bool serverHasRead(const protocol::Socket &socket) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr *>(&local), &len) != 0) return false;
    len = sizeof peer;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr *>(&peer), &len) != 0) return false;
    const unsigned ours = ntohs(local.sin_port);
    const unsigned theirs = ntohs(peer.sin_port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    int found = 0;
    while (std::getline(table, line)) {
        unsigned slot, la, lp, ra, rp, st;
        unsigned long tx, rx;
        if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &la, &lp, &ra, &rp, &st, &tx, &rx) != 8)
            continue;
        if (lp == ours && rp == theirs) {
            if (tx != 0) return false;
            ++found;
        } else if (lp == theirs && rp == ours) {
            if (rx != 0) return false;
            ++found;
        }
    }
    return found == 2;
}

inline bool waitUntilServerHasRead(const protocol::Socket &socket, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!serverHasRead(socket)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace qv::test
