// The emulator's device store.
#include "emulator/device_registry.h"

#include <openssl/rand.h>

#include <string>

#include "emulator/event_log.h"

namespace emulator {
namespace {

std::string field(const std::map<std::string, std::string>& form, const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

// Random bytes as lower-case hex, or Base64 when asked (for the security text).
std::string randomText(std::size_t bytes, bool base64) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    if (!base64) {
        for (unsigned char c : raw) {
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
        return out;
    }
    std::size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
        unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
        out += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], b64[v & 63]};
    }
    if (i < raw.size()) {
        unsigned v = (unsigned char)raw[i] << 16 | (i + 1 < raw.size() ? (unsigned char)raw[i + 1] << 8 : 0);
        out += {b64[v >> 18], b64[(v >> 12) & 63], i + 1 < raw.size() ? b64[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

}  // namespace

DeviceRecord DeviceRegistry::registerDevice(const std::map<std::string, std::string>& form) {
    const std::string deviceId = field(form, "devid");
    const std::string appId = field(form, "appid");
    DeviceRecord record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_byUser) {
            if (entry.second.deviceId == deviceId && entry.second.appId == appId) return entry.second;
        }
        // Past the ids of records added as they are (a saved state, a test's).
        do {
            record.userId = std::to_string(1000000 + m_nextUser++);
        } while (m_byUser.count(record.userId) != 0);
        record.token = randomText(16, false);
        record.security = randomText(16, true);
        record.deviceId = deviceId;
        record.appId = appId;
        record.appToken = field(form, "apptoken");
        record.appVersion = field(form, "appversion");
        record.packageName = field(form, "packagename");
        record.model = field(form, "model");
        m_byUser[record.userId] = record;
        if (m_log) {
            JsonValue fields = JsonValue::object();
            fields["userId"] = record.userId;
            fields["deviceId"] = record.deviceId;
            fields["appId"] = record.appId;
            fields["packageName"] = record.packageName;
            fields["model"] = record.model;
            m_log->write("device.registered", fields);
        }
    }
    if (m_changed) m_changed();
    return record;
}

void DeviceRegistry::setEventLog(EventLog* log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log = log;
}

void DeviceRegistry::setChangeListener(std::function<void()> listener) { m_changed = std::move(listener); }

void DeviceRegistry::add(const DeviceRecord& record) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_byUser[record.userId] = record;
    }
    if (m_changed) m_changed();
}

std::optional<DeviceRecord> DeviceRegistry::find(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byUser.find(userId);
    if (it == m_byUser.end()) return std::nullopt;
    return it->second;
}

std::vector<DeviceRecord> DeviceRegistry::all() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DeviceRecord> out;
    for (const auto& entry : m_byUser) out.push_back(entry.second);
    return out;
}

}  // namespace emulator
