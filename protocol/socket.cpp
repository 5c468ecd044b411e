/*
 * Frames a TCP byte stream: each frame is a 4-byte big-endian length followed by 1 to kMaxFrame
 * payload bytes. connectTo tries each resolved address with a non-blocking connect and returns a
 * blocking socket with TCP_NODELAY set. Sending gathers the header and the parts into one sendmsg
 * vector. Receiving reads the header, then grows the payload buffer as bytes arrive and consults
 * an optional grow check. A positive m_frameTimeout limits each frame once its first byte is in,
 * using MSG_DONTWAIT and poll, and m_wakeFd lets another descriptor end a receive that is waiting.
 */
#include "protocol/message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace qv::protocol {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPadding = 64;           // spare capacity for the JSON parser
constexpr std::size_t kFirstChunk = 16u * 1024u; // the buffer of an arriving frame starts this small
constexpr std::size_t kSlice = 256u * 1024u;     // and is read into this much at a time

std::string sysError(const std::string &what, int err) { return what + "：" + std::strerror(err); }

void setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Waits until fd is ready for `events` or the deadline passes; false at the
// deadline. When `wake` (if any) becomes readable first, the wait is given up.
bool waitFor(int fd, short events, Clock::time_point deadline, int wake = -1) {
    for (;;) {
        // Rounds the time left upward, so 0.3 ms left polls for 1 ms instead of spinning at zero;
        // recomputing it on every pass keeps EINTR retries within the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        // When both descriptors are ready, fd wins; an error or hang-up on fd also counts as
        // ready, and the recv or send that follows reports it.
        if (r > 0 && p[0].revents) return true;
        if (r > 0) throw ProtocolError("接收已中止");
        if (r < 0 && errno != EINTR) throw ProtocolError(sysError("等待网络数据失败", errno));
    }
}

// Whole seconds, truncated, or milliseconds under one second: 1500 ms gives "1秒" and 500 ms gives
// "500毫秒".
std::string seconds(std::chrono::milliseconds ms) {
    const auto s = ms.count() / 1000;
    return s > 0 ? std::to_string(s) + "秒" : std::to_string(ms.count()) + "毫秒";
}

} // namespace

// Whatever this socket held is closed first; other is left at -1, so its destructor closes
// nothing.
Socket &Socket::operator=(Socket &&other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_frameTimeout = other.m_frameTimeout;
        m_wakeFd = other.m_wakeFd;
    }
    return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void Socket::shutdown() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

Socket Socket::connectTo(const std::string &host, std::uint16_t port, std::chrono::milliseconds timeout) {
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw ProtocolError("cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> list(found, ::freeaddrinfo);

    // One deadline covers every address, so a slow first address leaves less time for the rest.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string reason = "no address";
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        // Non-blocking, so connect returns at once with EINPROGRESS and the wait can be bounded;
        // on continue, s closes its descriptor.
        Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!s.isOpen()) {
            reason = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                for (;;) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    pollfd p{s.fd(), POLLOUT, 0};
                    // Past the deadline the timeout is 0, so poll only checks the current state
                    // and an unfinished connect becomes ETIMEDOUT.
                    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
                    if (r < 0 && errno == EINTR) continue;
                    if (r == 0) {
                        err = ETIMEDOUT;
                    } else if (r < 0) {
                        err = errno;
                    } else {
                        socklen_t len = sizeof err;
                        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
                    }
                    break;
                }
            }
        }
        if (err != 0) {
            reason = std::strerror(err);
            continue;
        }
        setBlocking(s.fd(), true);
        int one = 1;
        ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return s;
    }
    throw ProtocolError("cannot connect to " + where + ": " + reason);
}

void Socket::sendFrame(std::string_view payload) { sendParts(&payload, 1); }

void Socket::sendFrameParts(std::initializer_list<std::string_view> parts) { sendParts(parts.begin(), parts.size()); }

void Socket::sendFrameParts(const std::vector<std::string> &parts) {
    // The views point into the caller's strings, which stay alive until sendParts returns.
    std::vector<std::string_view> views(parts.begin(), parts.end());
    sendParts(views.data(), views.size());
}

void Socket::sendParts(const std::string_view *parts, std::size_t count) {
    if (m_fd < 0) throw ProtocolError("连接已关闭，无法发送");
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
    if (total == 0 || total > kMaxFrame)
        throw ProtocolError("数据长度为" + std::to_string(total) + "字节，不在1到" + std::to_string(kMaxFrame) +
                            "字节之间，无法发送");
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(total));
    char header[4];
    std::memcpy(header, &n, 4);

    std::vector<iovec> iov;
    iov.reserve(count + 1);
    iov.push_back({header, 4});
    for (std::size_t i = 0; i < count; ++i)
        if (!parts[i].empty()) iov.push_back({const_cast<char *>(parts[i].data()), parts[i].size()});

    // Without a timeout sendmsg blocks until everything is queued; with one, each call is
    // non-blocking and the whole frame shares one deadline.
    const bool timed = m_frameTimeout.count() > 0;
    const auto deadline = Clock::now() + m_frameTimeout;
    std::size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error here rather than a SIGPIPE; IOV_MAX
        // caps entries per call, and later passes send the rest.
        const ssize_t sent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitFor(m_fd, POLLOUT, deadline))
                    throw FrameTimeout("对方在" + seconds(m_frameTimeout) + "内没有收下应答");
                continue;
            }
            throw ProtocolError(sysError("发送失败", errno));
        }
        auto left = static_cast<std::size_t>(sent);
        // Drops entries sent whole and trims the one cut short: with entries of 4, 10 and 20 bytes
        // and 9 sent, the header goes and the second entry starts 5 bytes in.
        while (first < iov.size() && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (left > 0) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
}

std::size_t Socket::readSome(char *data, std::size_t size, Clock::time_point deadline) {
    const bool timed = m_frameTimeout.count() > 0;
    for (;;) {
        const ssize_t n = ::recv(m_fd, data, size, timed ? MSG_DONTWAIT : 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // m_wakeFd lets another descriptor end this wait, which surfaces as ProtocolError from
            // waitFor rather than FrameTimeout.
            if (!waitFor(m_fd, POLLIN, deadline, m_wakeFd))
                throw FrameTimeout("数据未能在" + seconds(m_frameTimeout) + "内完整到达");
            continue;
        }
        throw ProtocolError(sysError("接收失败", errno));
    }
}

std::size_t Socket::readFull(char *data, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = readSome(data + got, size - got, deadline);
        if (n == 0) break;
        got += n;
    }
    return got;
}

bool Socket::receiveFrame(std::string &payload) { return receiveFrame(payload, GrowCheck()); }

bool Socket::receiveFrame(std::string &payload, const GrowCheck &grow) {
    if (m_fd < 0) throw ProtocolError("连接已关闭，无法接收");
    // Waiting for a frame to begin is not limited: a connection may rest
    // between requests for as long as its client likes.
    char header[4];
    std::size_t got = 0;
    for (;;) {
        // Blocks whatever the timeout and may return 1 to 4 bytes; the rest of the header is read
        // under the deadline.
        const ssize_t r = ::recv(m_fd, header, 4, 0);
        if (r > 0) {
            got = static_cast<std::size_t>(r);
            break;
        }
        // End of stream before any header byte is an orderly close between frames, so it returns
        // false instead of throwing.
        if (r == 0) return false;
        if (errno != EINTR) throw ProtocolError(sysError("接收失败", errno));
    }
    // The frame's clock starts at its first byte; without a timeout the deadline is the clock's
    // maximum.
    const auto deadline = m_frameTimeout.count() > 0 ? Clock::now() + m_frameTimeout : Clock::time_point::max();
    got += readFull(header + got, 4 - got, deadline);
    if (got < 4) throw ProtocolError("连接在数据传输中途断开");
    std::uint32_t n;
    std::memcpy(&n, header, 4);
    n = ntohl(n);
    if (n == 0 || n > kMaxFrame)
        throw ProtocolError("数据长度为" + std::to_string(n) + "字节，不在1到" + std::to_string(kMaxFrame) +
                            "字节之间");
    // clear keeps the capacity, so a buffer passed in again, as call does, is reused.
    payload.clear();
    // The buffer grows with the bytes that arrive, doubling from a small
    // start, so that a claimed length alone commits no memory and a frame
    // never holds much more than twice what it has received. Its last step
    // also makes room for the JSON parser's padding. While the bytes move to
    // a larger buffer both are held: the grow check is asked for both, and
    // told the new one alone afterwards.
    while (payload.size() < n) {
        const std::size_t before = payload.size();
        // A fresh string's capacity is below kFirstChunk, so its first pass always reserves; a
        // reused buffer that large is filled as it is until full.
        if (before == payload.capacity() || payload.capacity() < kFirstChunk) {
            // For n = 100000 the reservations run 16384, 32768, 65536, then min(n, 131072) = n,
            // reserved as 100064 with the padding.
            const std::size_t target = std::min<std::size_t>(n, std::max(kFirstChunk, before * 2));
            const std::size_t capacity = target == n ? n + kPadding : target;
            // On the second step this asks for 32768 + 16384; the later call's answer is ignored,
            // since the reservation has already been made.
            if (grow && !grow(capacity + payload.capacity())) {
                // Refused: read the rest and drop it, so the stream stays in step.
                std::string().swap(payload);
                char sink[16384];
                std::size_t left = n - before;
                while (left > 0) {
                    const std::size_t r = readSome(sink, std::min(left, sizeof sink), deadline);
                    if (r == 0) throw ProtocolError("连接在数据传输中途断开");
                    left -= r;
                }
                throw FrameRefused("接收方拒绝了这些数据");
            }
            payload.reserve(capacity);
            if (grow) grow(payload.capacity());
        }
        // Read into at most a slice at a time: the slice is zero-filled (and so
        // committed) before the bytes arrive.
        const std::size_t room = std::min<std::size_t>({payload.capacity(), n, before + kSlice}) - before;
        payload.resize(before + room);
        const std::size_t read = readSome(payload.data() + before, room, deadline);
        payload.resize(before + read);
        if (read == 0) throw ProtocolError("连接在数据传输中途断开");
    }
    return true;
}

std::string Socket::receiveFrame() {
    std::string payload;
    if (!receiveFrame(payload)) throw ProtocolError("连接已被对方关闭");
    return payload;
}

Response call(Socket &socket, const Request &request) {
    socket.sendFrame(encodeRequest(request));
    // The receive buffer is kept per thread (up to a limit), so that a large
    // answer reuses memory that is already mapped.
    constexpr std::size_t kKeep = 32u * 1024u * 1024u;
    // The one-argument receiveFrame passes no grow check, and clearing keeps the capacity, so the
    // next answer on this thread reads into memory already reserved.
    thread_local std::string buffer;
    if (!socket.receiveFrame(buffer)) throw ProtocolError("连接已被对方关闭");
    Response response = decodeResponseFrame(buffer);
    // Released only after decoding, which reads from the buffer; a buffer larger than kKeep is
    // freed rather than kept.
    if (buffer.capacity() > kKeep) std::string().swap(buffer);
    return response;
}

} // namespace qv::protocol
