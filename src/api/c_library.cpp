// The C interface's process-wide part: settings edited by field name, the
// diagnostics sink, result names, the version and the one free function.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "api/c_bridge.h"
#include "tarvo/push.h"
#include "tarvo/push_c.h"
#include "tarvo/version.h"

using tarvo::capi::guard;
using tarvo::capi::InvalidArgument;
using tarvo::capi::required;

struct tarvo_settings {
    tarvo::PushSettings m_value;
};

namespace {

// One field of PushSettings: exactly one of the three members is set.
struct Field {
    const char* name;
    std::string tarvo::PushSettings::*text;
    std::int32_t tarvo::PushSettings::*int32;
    std::int64_t tarvo::PushSettings::*int64;
};

using S = tarvo::PushSettings;
const Field kFields[] = {
    {"service_domain", &S::m_serviceDomain, nullptr, nullptr},
    {"push_server_host", &S::m_pushServerHost, nullptr, nullptr},
    {"push_server_port", &S::m_pushServerPort, nullptr, nullptr},
    {"registration_host", &S::m_registrationHost, nullptr, nullptr},
    {"resolver_host", &S::m_resolverHost, nullptr, nullptr},
    {"ca_bundle", &S::m_caBundle, nullptr, nullptr},
    {"channel", &S::m_channel, nullptr, nullptr},
    {"model", &S::m_model, nullptr, nullptr},
    {"stream_version", &S::m_streamVersion, nullptr, nullptr},
    {"sdk_version", &S::m_sdkVersion, nullptr, nullptr},
    {"os_name", &S::m_osName, nullptr, nullptr},
    {"network_type", &S::m_networkType, nullptr, nullptr},
    {"keep_alive_ms", nullptr, nullptr, &S::m_keepAliveMs},
    {"keep_alive_announced", nullptr, &S::m_keepAliveAnnounced, nullptr},
    {"reconnect_initial_delay", nullptr, &S::m_reconnectInitialDelay, nullptr},
    {"reconnect_max_delay", nullptr, &S::m_reconnectMaxDelay, nullptr},
    {"reconnect_unit_ms", nullptr, nullptr, &S::m_reconnectUnitMs},
    {"http_timeout_ms", nullptr, nullptr, &S::m_httpTimeoutMs},
    {"registration_attempts", nullptr, &S::m_registrationAttempts, nullptr},
    {"action_iv", &S::m_actionIv, nullptr, nullptr},
    {"login_timeout_ms", nullptr, nullptr, &S::m_loginTimeoutMs},
    {"http_body_limit", nullptr, nullptr, &S::m_httpBodyLimit},
    {"write_queue_limit", nullptr, nullptr, &S::m_writeQueueLimit},
    {"io_threads", nullptr, &S::m_ioThreads, nullptr},
    // Range 1..3600000 (ms).
    {"ping_timeout_ms", nullptr, nullptr, &S::m_pingTimeoutMs},
    // "http://[user:pass@]host:port", "socks5h://[user:pass@]host:port" or
    // empty (no proxy).
    {"proxy", &S::m_proxy, nullptr, nullptr},
    // Comma list of hosts that bypass the proxy ("*": all).
    {"no_proxy", &S::m_noProxy, nullptr, nullptr},
    // 0 or 1 (read https_proxy, all_proxy, no_proxy when proxy is empty).
    {"proxy_from_environment", nullptr, &S::m_proxyFromEnvironment, nullptr},
    // Range 0..60000 (ms) between the starts of two connection attempts.
    {"happy_eyeballs_delay_ms", nullptr, nullptr, &S::m_happyEyeballsDelayMs},
};
const std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

// The field called `name`; InvalidArgument for an unknown name or one of the
// other type.
const Field& field(const char* name, bool text) {
    required(name);
    for (const Field& f : kFields) {
        if (std::strcmp(f.name, name) == 0) {
            if ((f.text != nullptr) != text) throw InvalidArgument();
            return f;
        }
    }
    throw InvalidArgument();
}

// A C receiver and its context, kept for the life of the process: a replaced
// receiver may still be called for a line being written.
struct SinkTarget {
    tarvo_diagnostic_sink sink;
    void* context;
};

void forwardLine(const char* line, std::size_t length, void* context) {
    const SinkTarget* target = static_cast<const SinkTarget*>(context);
    target->sink(line, length, target->context);
}

// One record per distinct receiver ever installed, so repeated installs of
// the same receiver do not grow the list.
const SinkTarget* sinkTarget(tarvo_diagnostic_sink sink, void* context) {
    static std::mutex s_mutex;
    static auto* s_targets = new std::vector<std::unique_ptr<SinkTarget>>();
    std::lock_guard<std::mutex> lock(s_mutex);
    for (const auto& target : *s_targets) {
        if (target->sink == sink && target->context == context) return target.get();
    }
    s_targets->push_back(std::unique_ptr<SinkTarget>(new SinkTarget{sink, context}));
    return s_targets->back().get();
}

}  // namespace

extern "C" {

const char* tarvo_result_name(int result) {
    switch (result) {
        case TARVO_SUCCESS:
            return "Success";
        case TARVO_CANCELLED:
            return "Cancelled";
        case TARVO_AUTH_FAILED:
            return "AuthFailed";
        case TARVO_REGISTRATION_EXPIRED:
            return "RegistrationExpired";
        case TARVO_NETWORK_ERROR:
            return "NetworkError";
        case TARVO_TIMEOUT:
            return "Timeout";
        case TARVO_HTTP_ERROR:
            return "HttpError";
        case TARVO_DISCONNECTED:
            return "Disconnected";
        case TARVO_BAD_RESPONSE:
            return "BadResponse";
        case TARVO_SERVER_ERROR:
            return "ServerError";
        case TARVO_ERROR_INVALID_ARGUMENT:
            return "InvalidArgument";
        case TARVO_ERROR_OUT_OF_MEMORY:
            return "OutOfMemory";
        case TARVO_ERROR_INTERNAL:
            return "InternalError";
        case TARVO_ERROR_IN_CALLBACK:
            return "CalledFromCallback";
        default:
            return "Unknown";
    }
}

const char* tarvo_version(void) { return tarvo::version(); }

void tarvo_free(void* block) { std::free(block); }

tarvo_settings* tarvo_settings_create(void) {
    tarvo_settings* settings = nullptr;
    guard([&] {
        settings = new tarvo_settings{tarvo::pushSettings()};
        return TARVO_SUCCESS;
    });
    return settings;
}

int tarvo_settings_reset(tarvo_settings* settings) {
    return guard([&] {
        required(settings)->m_value = tarvo::PushSettings();
        return TARVO_SUCCESS;
    });
}

void tarvo_settings_destroy(tarvo_settings* settings) { delete settings; }

int tarvo_settings_apply(const tarvo_settings* settings) {
    return guard([&] {
        tarvo::setPushSettings(required(settings)->m_value);
        return TARVO_SUCCESS;
    });
}

const char* tarvo_settings_field(size_t index, int* type) {
    if (index >= kFieldCount) return nullptr;
    if (type) *type = kFields[index].text ? TARVO_SETTING_TEXT : TARVO_SETTING_INTEGER;
    return kFields[index].name;
}

int tarvo_settings_set_text(tarvo_settings* settings, const char* name, tarvo_string value) {
    return guard([&] {
        required(settings)->m_value.*field(name, true).text = tarvo::capi::toStd(value);
        return TARVO_SUCCESS;
    });
}

int tarvo_settings_get_text(const tarvo_settings* settings, const char* name, char** out, size_t* length) {
    return guard([&] {
        *required(out) = nullptr;
        const std::string& text = required(settings)->m_value.*field(name, true).text;
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) throw std::bad_alloc();
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *out = copy;
        if (length) *length = text.size();
        return TARVO_SUCCESS;
    });
}

int tarvo_settings_set_integer(tarvo_settings* settings, const char* name, int64_t value) {
    return guard([&] {
        const Field& f = field(name, false);
        tarvo::PushSettings& s = required(settings)->m_value;
        if (f.int64) {
            s.*f.int64 = value;
        } else {
            if (value < std::numeric_limits<std::int32_t>::min() ||
                value > std::numeric_limits<std::int32_t>::max())
                throw InvalidArgument();
            s.*f.int32 = static_cast<std::int32_t>(value);
        }
        return TARVO_SUCCESS;
    });
}

int tarvo_settings_get_integer(const tarvo_settings* settings, const char* name, int64_t* out) {
    return guard([&] {
        const Field& f = field(name, false);
        const tarvo::PushSettings& s = required(settings)->m_value;
        *required(out) = f.int64 ? s.*f.int64 : s.*f.int32;
        return TARVO_SUCCESS;
    });
}

int tarvo_set_diagnostic_sink(tarvo_diagnostic_sink sink, void* context) {
    return guard([&] {
        if (sink == nullptr) {
            tarvo::setDiagnosticSink(nullptr, nullptr);
        } else {
            tarvo::setDiagnosticSink(&forwardLine, const_cast<SinkTarget*>(sinkTarget(sink, context)));
        }
        return TARVO_SUCCESS;
    });
}

}  // extern "C"
