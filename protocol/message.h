#pragma once
// Requests and responses, their JSON form, and the framing on a TCP stream.
//
// Frame: 4-byte unsigned big-endian length N (1 <= N <= kMaxFrame), then N
// bytes of UTF-8 JSON holding one object.
//   request:  {"method": "TServerMethods1.RemExeSqlCmd", "params": [ ... ]}
//   success:  {"ok": true, "params": [ ... ], "result": R}
//   failure:  {"ok": false, "error": "TEXT"}
// A JSON object {"columns": [...], "rows": [...]} is a data packet; every
// other JSON value maps to the Value of the same kind (a number without
// fraction or exponent is an integer).

#include "protocol/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qv::protocol {

constexpr std::uint32_t kMaxFrame = 64u * 1024u * 1024u;

// A frame that parsed as a JSON object but is not a well-formed request
// (members, "params", a value of no wire kind). The frame was read whole, so
// the stream is still in step and the connection can go on.
class BadRequest : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
};

// A frame that the receiver would not hold (see Socket::receiveFrame with a
// grow check). Its bytes were read and dropped, so the stream is in step.
class FrameRefused : public BadRequest {
public:
    using BadRequest::BadRequest;
};

// A frame that did not arrive whole, or a frame that the other side did not
// take, within the socket's frame timeout. The connection is of no further use.
class FrameTimeout : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
};

// Limits of decoding one request: a frame of N bytes may hold at most
// kMinValuesPerRequest + N / kBytesPerValue values (texts, numbers, arrays ...),
// so that decoding costs a bounded multiple of the frame's size.
constexpr std::size_t kMinValuesPerRequest = 4096;
constexpr std::size_t kBytesPerValue = 16;

struct Request {
    std::string method;
    std::vector<Value> params;
};

struct Response {
    bool ok = false;
    std::vector<Value> params; // values of the parameter ordinals after the call
    Value result;              // the value of the last ordinal
    std::string error;         // when !ok

    static Response failure(std::string text);
};

std::string encodeRequest(const Request &request);
Request decodeRequest(std::string_view json);     // throws ProtocolError (BadRequest once it is an object)
// The most values a request of `bytes` bytes may hold.
std::size_t maxRequestValues(std::size_t bytes);
std::string encodeResponse(const Response &response);
Response decodeResponse(std::string_view json);   // throws ProtocolError
// The same for a frame as receiveFrame returns it: parsed in place, without
// a copy, when the string has spare capacity for the parser's padding.
Request decodeRequestFrame(const std::string &frame);
Response decodeResponseFrame(const std::string &frame);

// A connected TCP socket, closed on destruction. Blocking I/O.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(Socket &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_frameTimeout(other.m_frameTimeout), m_wakeFd(other.m_wakeFd) {}
    Socket &operator=(Socket &&other) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket();

    // Connects to host:port (name or address), failing after timeout.
    // Throws ProtocolError with a readable reason.
    static Socket connectTo(const std::string &host, std::uint16_t port,
                            std::chrono::milliseconds timeout);

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close();

    // Writes one frame. Throws ProtocolError when the peer is gone or the
    // payload's length is outside 1 to kMaxFrame.
    void sendFrame(std::string_view payload);
    // Writes one frame whose payload is the given parts one after another.
    void sendFrameParts(std::initializer_list<std::string_view> parts);
    void sendFrameParts(const std::vector<std::string> &parts);
    // Reads one frame. Throws ProtocolError on a closed connection, a length
    // of 0 or over kMaxFrame, or a connection closed mid-frame.
    std::string receiveFrame();
    // The same, but a connection closed cleanly before the first byte of a
    // frame gives false instead of an exception.
    bool receiveFrame(std::string &payload);
    // Called before the buffer of an arriving frame grows, with the number of
    // bytes it is about to hold (the old and the new buffer while the bytes
    // move); false refuses the frame: its remaining bytes are read and
    // dropped, and receiveFrame throws FrameRefused. Called again once the
    // buffer has grown, with the bytes it holds then (its return is ignored).
    // The payload's buffer on entry counts as held.
    using GrowCheck = std::function<bool(std::size_t bytes)>;
    bool receiveFrame(std::string &payload, const GrowCheck &grow);

    // Once a frame has begun to arrive it must arrive whole within `timeout`,
    // and a frame being sent must be taken by the other side within it, else
    // FrameTimeout. Waiting for the first byte of a frame is not limited.
    // Zero (the default): no limit.
    void setFrameTimeout(std::chrono::milliseconds timeout) { m_frameTimeout = timeout; }
    // With a frame timeout set: a frame still arriving when `fd` becomes
    // readable is given up (ProtocolError), so that a server that stops need
    // not wait for slow senders. -1 (the default): none.
    void setWakeFd(int fd) { m_wakeFd = fd; }
    // Disallows further sends and receives (both ends see the connection
    // closed); safe to call from another thread while one blocks on it.
    void shutdown();

private:
    void sendParts(const std::string_view *parts, std::size_t count);
    // Reads up to `size` bytes that have arrived (at least one), waiting no
    // later than `deadline` when a frame timeout is set. 0 at the end of the stream.
    std::size_t readSome(char *data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    std::size_t readFull(char *data, std::size_t size, std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    std::chrono::milliseconds m_frameTimeout{0};
    int m_wakeFd = -1;
};

// One blocking call: sends the request, waits for the response.
Response call(Socket &socket, const Request &request);

} // namespace qv::protocol
