// libFuzzer target: the request decoder on arbitrary bytes. Whatever it
// accepts must encode again and decode to the same request; whatever it
// refuses must be refused with ProtocolError, never a crash or another error.
// The response decoder gets the same bytes, the JSON writer's own UTF-8
// check must agree with simdjson's on them, and mending them must give valid
// UTF-8.

#include "protocol/json.h"
#include "protocol/message.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    using namespace qv::protocol;
    try {
        const Request request = decodeRequest(input);
        const Request again = decodeRequest(encodeRequest(request));
        if (again.method != request.method || again.params != request.params) std::abort();
    } catch (const ProtocolError &) {
    }
    try {
        const Response response = decodeResponseFrame(input);
        const Response again = decodeResponse(encodeResponse(response));
        if (again.ok != response.ok || again.params != response.params || !(again.result == response.result) ||
            again.error != response.error)
            std::abort();
    } catch (const ProtocolError &) {
    }
    std::string out;
    bool written = true;
    try {
        JsonWriter(out).string(input);
    } catch (const ProtocolError &) {
        written = false;
    }
    if (written != isValidUtf8(input)) std::abort();
    // Mending leaves valid text alone and always gives valid text.
    const std::string mended = toValidUtf8(input);
    if (!isValidUtf8(mended) || (written && mended != input)) std::abort();
    if (written && decodeRequest(R"({"method":)" + out + R"(,"params":[]})").method != input) std::abort();
    return 0;
}
