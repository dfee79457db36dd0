// The emulator's sender API: HTTP with JSON bodies to push messages to
// devices, list devices, make a device's connection misbehave and read the
// event log; and the web console, a page that does all of it through the API.
#ifndef TARVO_EMULATOR_SENDER_API_H
#define TARVO_EMULATOR_SENDER_API_H

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/device_registry.h"
#include "emulator/http_server.h"
#include "emulator/http_service.h"
#include "emulator/json_text.h"
#include "emulator/push_server.h"

namespace emulator {

class EventLog;

// Plain HTTP on a loopback address, served by an HttpServer thread:
//   GET  /                            the web console (its files are compiled in)
//   GET  /v1/health                   {"status":"ok"}
//   GET  /v1/devices                  {"devices":[device...]}
//   GET  /v1/devices/{userId}         device
//   POST /v1/messages                 {"userId"|"regId"|"topic"|"alias", "payload"|"payloadBase64",
//                                      "category", "notifyType", "passThrough", "needAck"}
//   POST /v1/devices/{userId}/faults  {"fault": "stream-error"|"kick"|...}
//   GET  /v1/faults                   {"faults":[name...]}
//   GET  /v1/events?after=N           {"events":[entry...],"next":N,"missed":M}
// Every reply is JSON; a refused request gets {"error": text naming the
// problem} with 400 (malformed body, unknown field, wrong type), 404
// (unknown device or path), 405 (wrong method) or 409 (device offline). No
// reply ever carries a device's token, security text or registration
// secret. The push server and the registry must outlive the API.
class SenderApi {
public:
    SenderApi(PushServer& push, DeviceRegistry& registry, EventLog* log = nullptr);
    ~SenderApi();
    SenderApi(const SenderApi&) = delete;
    SenderApi& operator=(const SenderApi&) = delete;

    // Listens (port 0: a free one) and returns the port. Throws
    // std::runtime_error when the address cannot be bound, std::logic_error
    // while running. Restartable after stop().
    std::uint16_t start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    void stop();
    std::uint16_t port() const;
    // "http://<address>:<port>", the base of every endpoint.
    std::string url() const;

    // The reply to one request, as served (public so that the routing can be
    // read in one place; runs on the server thread).
    HttpReply handle(const HttpRequestInfo& request);

    // The listing shows each device's newest delivered and acknowledged ids
    // only (with the counts of all), so that a console polling it every
    // second costs the same however long the devices have run; the
    // single-device form shows the kept histories (DeviceState::kKeptHistory).
    static constexpr std::size_t kListedIds = 20;

    // A device as the API shows it.
    static JsonValue deviceJson(const DeviceState& state, const DeviceRecord* record);

private:
    HttpReply route(const HttpRequestInfo& request);
    HttpReply postMessage(const HttpRequestInfo& request);
    HttpReply postFault(const std::string& userId, const HttpRequestInfo& request);
    HttpReply getDevice(const std::string& userId);
    HttpReply listDevices();
    HttpReply listEvents(const std::string& target);

    PushServer& m_push;
    DeviceRegistry& m_registry;
    EventLog* m_log;
    HttpListener m_listener;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_SENDER_API_H
