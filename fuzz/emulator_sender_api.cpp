// Fuzzes the emulator's sender API with request bodies and paths from the
// input (SenderApi::handle, no socket): every reply must be a JSON object,
// a refused one with a text `error`, and no request may reach the generic
// "internal error" branch, which means validation let something through.
//
// Input: byte 0 picks the request (low 2 bits) and whether the rest is
// split into a path segment and a body at the first newline (bit 2).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/device_registry.h"
#include "emulator/json_text.h"
#include "emulator/push_server.h"
#include "emulator/sender_api.h"
#include "fuzz_support.h"

namespace {

const char kUser[] = "1000001";

struct Api {
    emulator::DeviceRegistry registry;
    std::unique_ptr<emulator::PushServer> push;
    std::unique_ptr<emulator::SenderApi> api;

    Api() {
        emulator::DeviceRecord device;
        device.userId = kUser;
        device.token = "t";
        device.security = "c2VjcmV0";
        registry.add(device);
        push = std::make_unique<emulator::PushServer>(registry);
        api = std::make_unique<emulator::SenderApi>(*push, registry);
    }
};

Api* s_api = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    s_api = new Api();  // lives for the whole run: its server thread keeps running
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::InputReader in(data, size);
    const std::uint8_t flags = in.byte();
    std::string rest(in.rest());
    std::string segment = kUser;
    if ((flags & 4u) != 0) {
        const std::size_t newline = rest.find('\n');
        segment = rest.substr(0, newline);
        rest = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    }
    emulator::HttpRequestInfo request;
    request.contentType = "application/json";
    switch (flags & 3) {
        case 0:
            request.method = "POST";
            request.target = "/v1/messages";
            break;
        case 1:
            request.method = "POST";
            request.target = "/v1/devices/" + segment + "/faults";
            break;
        case 2:
            request.method = "GET";
            request.target = "/v1/devices/" + segment;
            break;
        default:
            request.method = segment;
            request.target = rest;
            break;
    }
    request.body = rest;

    const emulator::HttpReply reply = s_api->api->handle(request);
    // A standard reader, not the emulator's own lenient one: answers are plain JSON.
    const emulator::JsonValue root = emulator::JsonValue::parse(reply.body, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        fuzzsupport::invariantFailed("every reply is a JSON object", "{...}", reply.body);
    if (reply.status >= 400 && !emulator::jsonMember(root, "error").is_string())
        fuzzsupport::invariantFailed("a refused request names its problem", "{\"error\": ...}", reply.body);
    if (reply.status >= 500)
        fuzzsupport::invariantFailed("no request reaches the internal error", "", reply.body);
    return 0;
}
