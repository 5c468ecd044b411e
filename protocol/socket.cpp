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

constexpr std::size_t kPadding = 64;              // spare capacity for the JSON parser
constexpr std::size_t kChunk = 1024u * 1024u;     // reads grow the buffer by this much

std::string sysError(const std::string &what, int err) { return what + ": " + std::strerror(err); }

void setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Reads up to size bytes, fewer only at the end of the stream. Returns the count.
std::size_t readSome(int fd, char *data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw ProtocolError(sysError("receiving failed", errno));
        }
    }
    return got;
}

} // namespace

Socket &Socket::operator=(Socket &&other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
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

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string reason = "no address";
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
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
    std::vector<std::string_view> views(parts.begin(), parts.end());
    sendParts(views.data(), views.size());
}

void Socket::sendParts(const std::string_view *parts, std::size_t count) {
    if (m_fd < 0) throw ProtocolError("sending on a closed connection");
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
    if (total == 0 || total > kMaxFrame)
        throw ProtocolError("a message of " + std::to_string(total) + " bytes is outside 1 to " +
                            std::to_string(kMaxFrame) + " bytes");
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(total));
    char header[4];
    std::memcpy(header, &n, 4);

    std::vector<iovec> iov;
    iov.reserve(count + 1);
    iov.push_back({header, 4});
    for (std::size_t i = 0; i < count; ++i)
        if (!parts[i].empty()) iov.push_back({const_cast<char *>(parts[i].data()), parts[i].size()});

    std::size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        const ssize_t sent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw ProtocolError(sysError("sending failed", errno));
        }
        auto left = static_cast<std::size_t>(sent);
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

bool Socket::receiveFrame(std::string &payload) {
    if (m_fd < 0) throw ProtocolError("receiving on a closed connection");
    char header[4];
    const std::size_t got = readSome(m_fd, header, 4);
    if (got == 0) return false;
    if (got < 4) throw ProtocolError("the connection closed in the middle of a frame");
    std::uint32_t n;
    std::memcpy(&n, header, 4);
    n = ntohl(n);
    if (n == 0 || n > kMaxFrame)
        throw ProtocolError("a frame length of " + std::to_string(n) + " bytes is outside 1 to " +
                            std::to_string(kMaxFrame) + " bytes");
    payload.clear();
    // Grow as the bytes arrive, a chunk at a time, so that a claimed length
    // alone commits no memory; the last chunk also makes room for the JSON
    // parser's padding.
    while (payload.size() < n) {
        const std::size_t before = payload.size();
        const std::size_t want = std::min<std::size_t>(kChunk, n - before);
        if (before + want == n) payload.reserve(n + kPadding);
        payload.resize(before + want);
        const std::size_t read = readSome(m_fd, payload.data() + before, want);
        if (read < want) throw ProtocolError("the connection closed in the middle of a frame");
    }
    return true;
}

std::string Socket::receiveFrame() {
    std::string payload;
    if (!receiveFrame(payload)) throw ProtocolError("the connection was closed by the other side");
    return payload;
}

Response call(Socket &socket, const Request &request) {
    socket.sendFrame(encodeRequest(request));
    // The receive buffer is kept per thread (up to a limit), so that a large
    // answer reuses memory that is already mapped.
    constexpr std::size_t kKeep = 32u * 1024u * 1024u;
    thread_local std::string buffer;
    if (!socket.receiveFrame(buffer)) throw ProtocolError("the connection was closed by the other side");
    Response response = decodeResponseFrame(buffer);
    if (buffer.capacity() > kKeep) std::string().swap(buffer);
    return response;
}

} // namespace qv::protocol
