// The C interface's process-wide part: settings edited by field name, the
// diagnostics sink, result names, the version and the one free function.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/c_bridge.h"
#include "api/settings.h"
#include "tarvo/push.h"
#include "tarvo/push_c.h"
#include "tarvo/version.h"
#include "util/thread_annotations.h"

namespace tarvo {
namespace {

// An action IV of another length makes every action body empty.
const char* refuseIv(const std::string& value) {
    return value.size() == 16 ? nullptr : "is not 16 bytes long";
}

// A port is a number 1..65535 or a service name; an empty one, or a number
// out of that range, never connects.
const char* refusePort(const std::string& value) {
    if (value.empty()) return "is empty";
    if (value.find_first_not_of("0123456789") != std::string::npos) return nullptr;
    const std::size_t digits = value.size() - std::min(value.find_first_not_of('0'), value.size());
    if (digits == 0 || digits > 5 || std::stol(value) > 65535) return "is not a port 1..65535";
    return nullptr;
}

using S = PushSettings;
constexpr std::int64_t kDayMs = 86400000;
// The shortest bound a test uses for a transfer or a login attempt; less
// than this never completes even on loopback under load.
constexpr std::int64_t kShortestAttemptMs = 100;
// The longest transfer timeout: it is passed to curl as a long, 32 bits on
// some platforms.
constexpr std::int64_t kLongestTransferMs = kDayMs;
// A login deadline this far off never comes, and stays far from any overflow
// of the clock's arithmetic.
constexpr std::int64_t kFarLoginMs = std::int64_t(1) << 40;
constexpr std::int64_t kGiB = std::int64_t(1) << 30;

// The one table of the settings: names, members and ranges. Ranges are wide
// enough for every real use and for tests that shorten the timers to
// milliseconds; they exclude what overflows the timers' arithmetic or breaks
// every attempt (a zero delay, a zero byte limit).
const SettingField s_fields[] = {
    {"service_domain", &S::m_serviceDomain, nullptr, nullptr, 0, 0, nullptr},
    {"push_server_host", &S::m_pushServerHost, nullptr, nullptr, 0, 0, nullptr},
    {"push_server_port", &S::m_pushServerPort, nullptr, nullptr, 0, 0, &refusePort},
    {"registration_host", &S::m_registrationHost, nullptr, nullptr, 0, 0, nullptr},
    {"resolver_host", &S::m_resolverHost, nullptr, nullptr, 0, 0, nullptr},
    {"ca_bundle", &S::m_caBundle, nullptr, nullptr, 0, 0, nullptr},
    {"channel", &S::m_channel, nullptr, nullptr, 0, 0, nullptr},
    {"model", &S::m_model, nullptr, nullptr, 0, 0, nullptr},
    {"stream_version", &S::m_streamVersion, nullptr, nullptr, 0, 0, nullptr},
    {"sdk_version", &S::m_sdkVersion, nullptr, nullptr, 0, 0, nullptr},
    {"os_name", &S::m_osName, nullptr, nullptr, 0, 0, nullptr},
    {"network_type", &S::m_networkType, nullptr, nullptr, 0, 0, nullptr},
    {"keep_alive_ms", nullptr, nullptr, &S::m_keepAliveMs, 1, kDayMs, nullptr},
    {"keep_alive_announced", nullptr, &S::m_keepAliveAnnounced, nullptr, 1, 86400, nullptr},
    {"reconnect_initial_delay", nullptr, &S::m_reconnectInitialDelay, nullptr, 1, 86400, nullptr},
    {"reconnect_max_delay", nullptr, &S::m_reconnectMaxDelay, nullptr, 1, 86400, nullptr},
    {"reconnect_unit_ms", nullptr, nullptr, &S::m_reconnectUnitMs, 1, 60000, nullptr},
    {"http_timeout_ms", nullptr, nullptr, &S::m_httpTimeoutMs, kShortestAttemptMs, kLongestTransferMs,
     nullptr},
    {"registration_attempts", nullptr, &S::m_registrationAttempts, nullptr, 1, 100, nullptr},
    {"action_iv", &S::m_actionIv, nullptr, nullptr, 0, 0, &refuseIv},
    {"login_timeout_ms", nullptr, nullptr, &S::m_loginTimeoutMs, kShortestAttemptMs, kFarLoginMs, nullptr},
    {"http_body_limit", nullptr, nullptr, &S::m_httpBodyLimit, 1024, kGiB, nullptr},
    {"write_queue_limit", nullptr, nullptr, &S::m_writeQueueLimit, 65536, kGiB, nullptr},
    {"io_threads", nullptr, &S::m_ioThreads, nullptr, 1, 64, nullptr},
    {"ping_timeout_ms", nullptr, nullptr, &S::m_pingTimeoutMs, 1, 3600000, nullptr},
    {"reconnect_jitter_percent", nullptr, &S::m_reconnectJitterPercent, nullptr, 0, 100, nullptr},
    {"proxy", &S::m_proxy, nullptr, nullptr, 0, 0, nullptr},
    {"no_proxy", &S::m_noProxy, nullptr, nullptr, 0, 0, nullptr},
    {"proxy_from_environment", nullptr, &S::m_proxyFromEnvironment, nullptr, 0, 1, nullptr},
    {"happy_eyeballs_delay_ms", nullptr, nullptr, &S::m_happyEyeballsDelayMs, 0, 60000, nullptr},
    {"delivery_store", &S::m_deliveryStore, nullptr, nullptr, 0, 0, nullptr},
    {"delivery_store_max_ids", nullptr, nullptr, &S::m_deliveryStoreMaxIds, 1, 100000000, nullptr},
    {"delivery_store_max_age_s", nullptr, nullptr, &S::m_deliveryStoreMaxAgeS, 1, 315360000, nullptr},
};

}  // namespace

// The C and Python names of the settings are those of this table.
const SettingField* settingFields(std::size_t& count) {
    count = sizeof(s_fields) / sizeof(s_fields[0]);
    return s_fields;
}

}  // namespace tarvo

using tarvo::Mutex;
using tarvo::MutexLock;
using tarvo::SettingField;
using tarvo::capi::guard;
using tarvo::capi::InvalidArgument;
using tarvo::capi::required;

// Lets a C host edit its own copy of the process-wide settings and direct diagnostic lines to a
// receiver of its choice. A handle starts as a copy of the settings in force, is changed through
// field names looked up in one table, and affects nothing else until tarvo_settings_apply copies
// it back. The lookup throws for a bad name, and guard turns that into a result code. Texts handed
// out are malloc blocks for tarvo_free, whereas a handle goes to tarvo_settings_destroy.
struct tarvo_settings {
    tarvo::PushSettings m_value;
};

namespace {

// The field called `name`; InvalidArgument for an unknown name or one of the
// other type.
const SettingField& field(const char* name, bool text) {
    required(name);
    std::size_t count = 0;
    const SettingField* fields = tarvo::settingFields(count);
    for (const SettingField* f = fields; f != fields + count; ++f) {
        if (std::strcmp(f->name, name) == 0) {
            if ((f->text != nullptr) != text) throw InvalidArgument();
            return *f;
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
    static Mutex s_mutex;
    static auto* s_targets PT_GUARDED_BY(s_mutex) = new std::vector<std::unique_ptr<SinkTarget>>();
    MutexLock lock(s_mutex);
    for (const auto& target : *s_targets) {
        if (target->sink == sink && target->context == context) return target.get();
    }
    s_targets->push_back(std::unique_ptr<SinkTarget>(new SinkTarget{sink, context}));
    return s_targets->back().get();
}

}  // namespace

extern "C" {

// Returns string literals, so the pointer stays valid and must not be given to tarvo_free; a code
// without a case gives "Unknown" rather than null.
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

// Runs the library's own free, to match its malloc even when the host links another C runtime.
// Null is accepted.
void tarvo_free(void* block) { std::free(block); }

tarvo_settings* tarvo_settings_create(void) {
    tarvo_settings* settings = nullptr;
    guard([&] {
        // Assigned only after both the copy and the allocation succeed, so a failure leaves null
        // to return.
        settings = new tarvo_settings{tarvo::pushSettings()};
        return TARVO_SUCCESS;
    });
    return settings;
}

// Goes back to the built-in defaults, not to the settings in force that the handle started from.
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
    std::size_t count = 0;
    const SettingField* fields = tarvo::settingFields(count);
    if (index >= count) return nullptr;
    if (type) *type = fields[index].text ? TARVO_SETTING_TEXT : TARVO_SETTING_INTEGER;
    return fields[index].name;
}

int tarvo_settings_set_text(tarvo_settings* settings, const char* name, tarvo_string value) {
    return guard([&] {
        const SettingField& f = field(name, true);
        std::string text = tarvo::capi::toStd(value);
        if (tarvo::refusedText(f, text)) throw InvalidArgument();
        required(settings)->m_value.*f.text = std::move(text);
        return TARVO_SUCCESS;
    });
}

// Clears *out before the lookup or the allocation can fail, so the caller is left with null and
// not an old pointer.
int tarvo_settings_get_text(const tarvo_settings* settings, const char* name, char** out, size_t* length) {
    return guard([&] {
        *required(out) = nullptr;
        const std::string& text = required(settings)->m_value.*field(name, true).text;
        // One more byte for the terminator: "5222" takes 5 bytes while length reports 4. A text
        // with zero bytes inside is copied whole, and only length tells its true size.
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
        const SettingField& f = field(name, false);
        tarvo::PushSettings& s = required(settings)->m_value;
        // Every range lies within its member's type.
        if (!tarvo::inRange(f, value)) throw InvalidArgument();
        if (f.int64) {
            s.*f.int64 = value;
        } else {
            s.*f.int32 = static_cast<std::int32_t>(value);
        }
        return TARVO_SUCCESS;
    });
}

int tarvo_settings_get_integer(const tarvo_settings* settings, const char* name, int64_t* out) {
    return guard([&] {
        const SettingField& f = field(name, false);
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
            // The host's context travels inside the record, and forwardLine unpacks it. The cast
            // only fits the void pointer parameter; forwardLine restores the const.
            tarvo::setDiagnosticSink(&forwardLine, const_cast<SinkTarget*>(sinkTarget(sink, context)));
        }
        return TARVO_SUCCESS;
    });
}

}  // extern "C"
