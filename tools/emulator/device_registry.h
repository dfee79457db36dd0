// The emulator's record of registered devices: the credentials handed out by
// its registration service and checked by its push server at login.
#ifndef TARVO_EMULATOR_DEVICE_REGISTRY_H
#define TARVO_EMULATOR_DEVICE_REGISTRY_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

class EventLog;

// Credentials and identity of one registered device.
struct DeviceRecord {
    std::string userId;
    std::string token;
    std::string security;  // Base64 text, the device's signing secret
    std::string deviceId;
    std::string appId;
    std::string appToken;
    std::string appVersion;
    std::string packageName;
    std::string model;
};

// Thread-safe store of devices, shared by the emulator's services. The same
// device id and app id always map to the same user id and credentials.
class DeviceRegistry {
public:
    // Each new device is written to `log` as "device.registered" when it is
    // stored (not owned; must outlive the registry; null: none).
    void setEventLog(EventLog* log);
    // Called (on the thread that made the change, no registry lock held)
    // after each device added; set before the registry is shared.
    void setChangeListener(std::function<void()> listener);

    // Registers (or finds again) the device described by a registration form
    // (field name -> decoded value) and returns its record.
    DeviceRecord registerDevice(const std::map<std::string, std::string>& form);
    // Adds or replaces a record as it is (tests provision devices this way,
    // and a saved state comes back this way).
    void add(const DeviceRecord& record);
    std::optional<DeviceRecord> find(const std::string& userId) const;
    std::vector<DeviceRecord> all() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, DeviceRecord> m_byUser;
    std::uint64_t m_nextUser = 1;
    EventLog* m_log = nullptr;
    std::function<void()> m_changed;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_DEVICE_REGISTRY_H
