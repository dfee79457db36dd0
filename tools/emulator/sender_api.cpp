// The sender API: routing, strict validation of request bodies, and the
// calls into the push server.
#include "emulator/sender_api.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "emulator/console_assets.h"
#include "emulator/event_log.h"
#include "emulator/host_text.h"
#include "emulator/json_text.h"
#include "emulator/push_crypto.h"

namespace emulator {
namespace {

// A refused request: its status and the text naming the problem.
struct ApiError {
    unsigned status;
    std::string message;
};

HttpReply jsonReply(unsigned status, const JsonValue& body) {
    HttpReply reply;
    reply.status = status;
    reply.contentType = "application/json";
    reply.body = EventLog::line(body) + "\n";
    return reply;
}

HttpReply errorReply(unsigned status, const std::string& message) {
    JsonValue body = JsonValue::object();
    body["error"] = message;
    return jsonReply(status, body);
}

JsonValue stringList(const std::vector<std::string>& items) {
    JsonValue list = JsonValue::array();
    for (const auto& item : items) list.push_back(item);
    return list;
}

// The value types readObject() can demand. A new one needs a case in both functions below; without
// one in hasKind() every value of that kind would be refused.
enum class Kind { Text, Integer, Boolean };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "a string";
        case Kind::Integer:
            return "a 32-bit integer";
        case Kind::Boolean:
            return "true or false";
    }
    return "";
}

bool hasKind(const JsonValue& value, Kind kind) {
    switch (kind) {
        case Kind::Text:
            return value.is_string();
        case Kind::Integer:
            return jsonIsInt32(value);
        case Kind::Boolean:
            return value.is_boolean();
    }
    return false;
}

// Parses a body that must be one JSON object whose members are all among
// `fields` with the right types; throws ApiError(400) naming what is wrong.
JsonValue readObject(const std::string& body, const std::vector<std::pair<std::string, Kind>>& fields) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
        throw ApiError{400, "the request body is empty; a JSON object is expected"};
    JsonReadOptions options;
    options.maxDepth = 64;
    options.containerRoot = false;  // a scalar body gets the clearer "must be an object"
    JsonValue root;
    std::string error;
    // Strings are taken as they are, UTF-8 or not: a payload's bytes pass unchanged.
    if (!readJson(body, root, error, options)) throw ApiError{400, "malformed JSON: " + error};
    if (!root.is_object()) throw ApiError{400, "the request body must be a JSON object"};
    for (const auto& member : root.items()) {
        const std::string& name = member.key();
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        if (it == fields.end()) throw ApiError{400, "unknown field '" + name + "'"};
        if (!hasKind(member.value(), it->second))
            throw ApiError{400, "field '" + name + "' must be " + kindName(it->second)};
    }
    return root;
}

struct FaultName {
    const char* name;
    Fault fault;
};

const FaultName kFaults[] = {
    {"stream-error", Fault::StreamError},
    {"kick", Fault::Conflict},
    {"multi-login", Fault::MultiLoginWarning},
    {"close", Fault::Close},
    {"close-mid-stanza", Fault::CloseMidStanza},
    {"garbage", Fault::Garbage},
    {"registration-expired", Fault::RegistrationExpired},
    {"freeze", Fault::Freeze},
    {"silent-pings", Fault::SilentPings},
};

std::string faultNames() {
    std::string names;
    // The separator is empty while the list is, so the result has no leading comma: "stream-error,
    // kick, ...".
    for (const auto& f : kFaults) names += std::string(names.empty() ? "" : ", ") + f.name;
    return names;
}

// The compiled-in console file at `path` ("/" is the page), or null.
const ConsoleAsset* consoleFile(const std::string& path) {
    const std::string wanted = path == "/" ? "/index.html" : path;
    std::size_t count = 0;
    // The call fills in count, the number of entries the loop may read.
    const ConsoleAsset* assets = consoleAssets(count);
    for (std::size_t i = 0; i < count; ++i)
        if (wanted == assets[i].path) return &assets[i];
    return nullptr;
}

HttpReply fileReply(const ConsoleAsset& file) {
    static const std::pair<const char*, const char*> types[] = {{".html", "text/html; charset=utf-8"},
                                                                {".css", "text/css; charset=utf-8"},
                                                                {".js", "text/javascript; charset=utf-8"}};
    const std::string path = file.path;
    HttpReply reply;
    // Stays in place when no ending in the table matches.
    reply.contentType = "application/octet-stream";
    for (const auto& type : types) {
        const std::string ending = type.first;
        // The size test keeps the subtraction from wrapping below zero, and asks for at least one
        // character before the ending.
        if (path.size() > ending.size() &&
            path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
            reply.contentType = type.second;
    }
    // The explicit size keeps zero bytes, at which a copy from a plain char pointer would stop.
    reply.body.assign(reinterpret_cast<const char*>(file.data), file.size);
    return reply;
}

// A query parameter that must be a whole number, or `fallback` when absent.
std::uint64_t queryNumber(const std::string& target, const std::string& name, std::uint64_t fallback) {
    const std::size_t question = target.find('?');
    if (question == std::string::npos) return fallback;
    const auto form = parseForm(std::string_view(target).substr(question + 1));
    const auto it = form.find(name);
    if (it == form.end()) return fallback;
    const std::string& text = it->second;
    // Allowing only digits refuses the signs and leading blanks that stoull() would accept.
    // Nineteen digits give at most 9999999999999999999, which is below 2^64 (about 1.8e19), so the
    // conversion cannot overflow; leading zeros count towards the 19.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        throw ApiError{400, "query parameter '" + name + "' must be a whole number, not '" + text + "'"};
    return std::stoull(text);
}

// Splits the path at slashes and drops empty parts, so "/v1//faults/" equals "/v1/faults" and "/"
// gives no parts at all.
std::vector<std::string> splitPath(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Decoding comes after the split, so an encoded slash stays inside its part:
        // "/v1/devices/a%2Fb" has three parts, the last being "a/b".
        if (!part.empty()) parts.push_back(percentDecode(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Only the console this API serves and programs on this machine may use it.
// A page of another site open in the developer's browser can send requests
// to 127.0.0.1 too, but the browser names that page in Origin; and a host
// name that an attacker rebinds to 127.0.0.1 arrives with its own Host.
void checkCaller(const HttpRequestInfo& request, std::uint16_t port) {
    // The port has to match as well: on port 8080 "localhost:8080" passes, while "localhost" and
    // "localhost:80" do not.
    const std::string suffix = ":" + std::to_string(port);
    const auto local = [&](const std::string& hostPort) {
        return hostPort == "127.0.0.1" + suffix || hostPort == "localhost" + suffix ||
               hostPort == "[::1]" + suffix;
    };
    // An empty Host skips this test, and an empty Origin skips the next one, so a program that
    // sends no Origin is judged by its Host alone.
    if (!request.host.empty() && !local(request.host))
        throw ApiError{403, "Host '" + request.host + "' is not an address of this service"};
    if (!request.origin.empty() &&
        !(request.origin.rfind("http://", 0) == 0 && local(request.origin.substr(7))))
        throw ApiError{403, "requests from pages of '" + request.origin + "' are refused"};
}

}  // namespace

// The server and registry are held by reference and the log by plain pointer, none of them owned;
// they must outlive the requests served here. With a null log nothing is recorded and event lists
// are empty.
SenderApi::SenderApi(PushServer& push, DeviceRegistry& registry, EventLog* log)
    : m_push(push), m_registry(registry), m_log(log) {}

SenderApi::~SenderApi() { stop(); }

std::uint16_t SenderApi::start(const std::string& address, std::uint16_t port) {
    return m_listener.start([this](const HttpRequestInfo& request) { return handle(request); }, nullptr,
                            address, port);
}

void SenderApi::stop() { m_listener.stop(); }

std::uint16_t SenderApi::port() const { return m_listener.port(); }

std::string SenderApi::url() const { return "http://" + m_listener.hostPort(); }

HttpReply SenderApi::handle(const HttpRequestInfo& request) {
    HttpReply reply;
    std::string problem;
    try {
        checkCaller(request, port());
        reply = route(request);
    } catch (const ApiError& e) {
        reply = errorReply(e.status, e.message);
        problem = e.message;
    } catch (const std::exception& e) {
        reply = errorReply(500, std::string("internal error: ") + e.what());
        problem = e.what();
    }
    if (m_log) {
        JsonValue fields = JsonValue::object();
        fields["method"] = request.method;
        fields["target"] = request.target;
        fields["status"] = reply.status;
        if (!problem.empty()) fields["error"] = problem;
        m_log->write("api.request", fields);
    }
    return reply;
}

HttpReply SenderApi::route(const HttpRequestInfo& request) {
    const std::vector<std::string> parts = splitPath(request.target);
    const std::string& method = request.method;
    auto allow = [&](const char* wanted) {
        if (method != wanted)
            throw ApiError{405,
                           "method " + method + " is not allowed on " + request.target + "; use " + wanted};
    };
    if (parts.size() <= 1 && (parts.empty() || parts[0] != "v1")) {
        const std::string path = "/" + (parts.empty() ? std::string() : parts[0]);
        if (const ConsoleAsset* file = consoleFile(path)) {
            allow("GET");
            return fileReply(*file);
        }
    }
    if (parts.size() >= 2 && parts[0] == "v1") {
        if (parts.size() == 2 && parts[1] == "faults") {
            allow("GET");
            JsonValue names = JsonValue::array();
            for (const auto& f : kFaults) names.push_back(f.name);
            JsonValue body = JsonValue::object();
            body["faults"] = names;
            return jsonReply(200, body);
        }
        if (parts.size() == 2 && parts[1] == "events") {
            allow("GET");
            return listEvents(request.target);
        }
        if (parts.size() == 2 && parts[1] == "health") {
            allow("GET");
            JsonValue body = JsonValue::object();
            body["status"] = "ok";
            return jsonReply(200, body);
        }
        if (parts.size() == 2 && parts[1] == "messages") {
            allow("POST");
            return postMessage(request);
        }
        if (parts[1] == "devices") {
            if (parts.size() == 2) {
                allow("GET");
                return listDevices();
            }
            if (parts.size() == 3) {
                allow("GET");
                return getDevice(parts[2]);
            }
            if (parts.size() == 4 && parts[3] == "faults") {
                allow("POST");
                return postFault(parts[2], request);
            }
        }
    }
    throw ApiError{404, "no such endpoint: " + method + " " + request.target};
}

JsonValue SenderApi::deviceJson(const DeviceState& state, const DeviceRecord* record) {
    JsonValue device = JsonValue::object();
    device["userId"] = state.userId;
    if (record) {
        device["deviceId"] = record->deviceId;
        device["appId"] = record->appId;
        device["packageName"] = record->packageName;
        device["model"] = record->model;
    }
    device["connected"] = state.connected;
    device["connection"] = state.connectionId;
    device["resource"] = state.resource;
    device["registered"] = state.registered && !state.regId.empty();
    device["regId"] = state.regId;
    device["topics"] = stringList(state.topics);
    device["aliases"] = stringList(state.aliases);
    device["delivered"] = stringList(state.delivered);
    device["acknowledged"] = stringList(state.acked);
    device["deliveredCount"] = static_cast<std::uint64_t>(state.deliveredCount);
    device["acknowledgedCount"] = static_cast<std::uint64_t>(state.ackedCount);
    // Messages written more than once (unacknowledged at a login).
    device["redeliveredCount"] = static_cast<std::uint64_t>(state.redeliveredCount);
    return device;
}

HttpReply SenderApi::listDevices() {
    JsonValue list = JsonValue::array();
    for (const DeviceState& state : m_push.deviceSummaries(kListedIds)) {
        const auto record = m_registry.find(state.userId);
        list.push_back(deviceJson(state, record ? &*record : nullptr));
    }
    JsonValue body = JsonValue::object();
    body["devices"] = list;
    return jsonReply(200, body);
}

HttpReply SenderApi::getDevice(const std::string& userId) {
    const auto state = m_push.device(userId);
    // The push server decides whether a device exists; a missing registry record only shortens the
    // reply.
    if (!state) throw ApiError{404, "unknown device '" + userId + "'"};
    const auto record = m_registry.find(userId);
    return jsonReply(200, deviceJson(*state, record ? &*record : nullptr));
}

HttpReply SenderApi::listEvents(const std::string& target) {
    const std::uint64_t after = queryNumber(target, "after", 0);
    const std::uint64_t limit = std::clamp<std::uint64_t>(queryNumber(target, "limit", 500), 1, 2000);
    JsonValue body = JsonValue::object();
    std::uint64_t next = after;
    std::uint64_t missed = 0;
    body["events"] = m_log ? m_log->since(after, limit, next, missed) : JsonValue::array();
    body["next"] = static_cast<std::uint64_t>(next);
    body["missed"] = static_cast<std::uint64_t>(missed);
    return jsonReply(200, body);
}

HttpReply SenderApi::postMessage(const HttpRequestInfo& request) {
    const JsonValue body = readObject(request.body, {{"userId", Kind::Text},
                                                     {"regId", Kind::Text},
                                                     {"topic", Kind::Text},
                                                     {"alias", Kind::Text},
                                                     {"payload", Kind::Text},
                                                     {"payloadBase64", Kind::Text},
                                                     {"category", Kind::Text},
                                                     {"notifyType", Kind::Integer},
                                                     {"passThrough", Kind::Integer},
                                                     {"needAck", Kind::Boolean}});
    const std::pair<const char*, DeliveryTarget::Kind> kinds[] = {{"userId", DeliveryTarget::User},
                                                                  {"regId", DeliveryTarget::RegId},
                                                                  {"topic", DeliveryTarget::Topic},
                                                                  {"alias", DeliveryTarget::Alias}};
    DeliveryTarget target;
    std::string targetField;
    for (const auto& kind : kinds) {
        if (!body.contains(kind.first)) continue;
        if (!targetField.empty())
            throw ApiError{400, "give only one of userId, regId, topic or alias (got '" + targetField +
                                    "' and '" + kind.first + "')"};
        targetField = kind.first;
        target.kind = kind.second;
        target.value = body.at(kind.first).get<std::string>();
        if (target.value.empty()) throw ApiError{400, "field '" + targetField + "' must not be empty"};
    }
    if (targetField.empty()) throw ApiError{400, "one of userId, regId, topic or alias is required"};
    if (body.contains("payload") && body.contains("payloadBase64"))
        throw ApiError{400, "give only one of payload or payloadBase64"};
    if (!body.contains("payload") && !body.contains("payloadBase64"))
        throw ApiError{400, "field 'payload' is required (or 'payloadBase64' for bytes that are not text)"};
    std::string payload = body.value("payload", std::string());
    if (body.contains("payloadBase64")) {
        const auto bytes = fromBase64Strict(body.at("payloadBase64").get<std::string>());
        if (!bytes) throw ApiError{400, "field 'payloadBase64' is not Base64"};
        payload = *bytes;
    }

    if (target.kind == DeliveryTarget::User && !m_push.deviceSummary(target.value))
        throw ApiError{404, "unknown device '" + target.value + "'"};
    if (target.kind == DeliveryTarget::RegId) {
        const auto devices = m_push.deviceSummaries();
        const bool known = std::any_of(devices.begin(), devices.end(),
                                       [&](const DeviceState& d) { return d.regId == target.value; });
        if (!known) throw ApiError{404, "no device has regId '" + target.value + "'"};
    }

    const SendReport report = m_push.sendMessage(target, payload, body.value("category", std::string()),
                                                 body.value("notifyType", 0), body.value("passThrough", 0),
                                                 body.value("needAck", true));
    JsonValue reply = JsonValue::object();
    reply["messageId"] = report.messageId;
    reply["deliveredTo"] = stringList(report.userIds);
    if (m_log) {
        JsonValue fields = JsonValue::object();
        fields["messageId"] = report.messageId;
        fields[targetField] = target.value;
        fields["deliveredTo"] = reply["deliveredTo"];
        m_log->write("message.sent", fields);
    }
    return jsonReply(200, reply);
}

HttpReply SenderApi::postFault(const std::string& userId, const HttpRequestInfo& request) {
    const JsonValue body = readObject(request.body, {{"fault", Kind::Text}});
    if (!body.contains("fault"))
        throw ApiError{400, "field 'fault' is required (one of " + faultNames() + ")"};
    const std::string name = body.at("fault").get<std::string>();
    const FaultName* chosen = nullptr;
    for (const auto& f : kFaults)
        if (name == f.name) chosen = &f;
    if (!chosen) throw ApiError{400, "unknown fault '" + name + "' (one of " + faultNames() + ")"};
    const auto state = m_push.device(userId);
    if (!state) throw ApiError{404, "unknown device '" + userId + "'"};
    if (!state->connected || !m_push.trigger(userId, chosen->fault))
        throw ApiError{409, "device '" + userId + "' is not connected"};
    JsonValue reply = JsonValue::object();
    reply["userId"] = userId;
    reply["fault"] = name;
    if (m_log) m_log->write("fault.triggered", reply);
    return jsonReply(200, reply);
}

}  // namespace emulator
