// The settings record: built-in defaults and the host's override.
#include "api/settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "util/diag.h"

namespace tarvo {

PushSettings::PushSettings()
    : m_serviceDomain("push.tarvo.invalid"),
      m_pushServerHost("connect.tarvo.invalid"),
      m_pushServerPort("5222"),
      m_registrationHost("register.tarvo.invalid"),
      m_resolverHost("resolver.tarvo.invalid"),
      m_channel("5"),
      m_model("pc"),
      m_streamVersion("105"),
      m_sdkVersion("1.0"),
      m_osName("windows"),
      m_networkType("wifi"),
      m_keepAliveMs(240000),
      m_keepAliveAnnounced(300),
      m_reconnectInitialDelay(10),
      m_reconnectMaxDelay(300),
      m_reconnectUnitMs(1000),
      m_httpTimeoutMs(10000),
      m_registrationAttempts(3),
      m_actionIv("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16),
      m_loginTimeoutMs(30000),
      m_httpBodyLimit(1048576),
      m_writeQueueLimit(16777216),
      m_ioThreads(1),
      m_pingTimeoutMs(30000),
      m_reconnectJitterPercent(0),
      m_proxyFromEnvironment(0),
      m_happyEyeballsDelayMs(250),
      m_deliveryStoreMaxIds(10000),
      m_deliveryStoreMaxAgeS(604800) {}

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

// Each value out of its range put at the nearest end, each refused text
// replaced by the built-in value; one line per change.
PushSettings bounded(const PushSettings& given) {
    PushSettings s = given;
    const PushSettings builtIn;
    for (const SettingField& f : s_fields) {
        const std::string prefix = std::string("setting ") + f.name + ": ";
        if (f.text) {
            if (const char* why = refusedText(f, s.*f.text)) {
                s.*f.text = builtIn.*f.text;
                diag(prefix + "the value " + why + ", the built-in value is used");
            }
            continue;
        }
        const std::int64_t value = f.int64 ? s.*f.int64 : s.*f.int32;
        if (inRange(f, value)) continue;
        const std::int64_t used = value < f.min ? f.min : f.max;
        if (f.int64) {
            s.*f.int64 = used;
        } else {
            s.*f.int32 = static_cast<std::int32_t>(used);
        }
        diag(prefix + std::to_string(value) + " is out of range " + std::to_string(f.min) + ".." +
             std::to_string(f.max) + ", " + std::to_string(used) + " is used");
    }
    return s;
}

// Never destroyed: the I/O thread may read the settings while the process
// ends.
std::mutex& settingsMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::shared_ptr<const PushSettings>& settingsSlot() {
    static auto* slot = new std::shared_ptr<const PushSettings>(std::make_shared<const PushSettings>());
    return *slot;
}

}  // namespace

std::shared_ptr<const PushSettings> currentSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return settingsSlot();
}

const SettingField* settingFields(std::size_t& count) {
    count = sizeof(s_fields) / sizeof(s_fields[0]);
    return s_fields;
}

const char* refusedText(const SettingField& field, const std::string& value) {
    return field.refuse ? field.refuse(value) : nullptr;
}

void setPushSettings(const PushSettings& settings) {
    // The lines go out before the lock is taken: the sink may call back.
    auto next = std::make_shared<const PushSettings>(bounded(settings));
    std::lock_guard<std::mutex> lock(settingsMutex());
    settingsSlot() = std::move(next);
}

PushSettings pushSettings() { return *currentSettings(); }

}  // namespace tarvo
