// The settings in force: the host's override, bounded by the fields' ranges.
#include "api/settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "util/diag.h"
#include "util/thread_annotations.h"

namespace tarvo {

namespace {

// Each value out of its range put at the nearest end, each refused text
// replaced by the built-in value; one line per change.
PushSettings bounded(const PushSettings& given) {
    PushSettings s = given;
    const PushSettings builtIn;
    std::size_t count = 0;
    const SettingField* fields = settingFields(count);
    for (std::size_t i = 0; i < count; ++i) {
        const SettingField& f = fields[i];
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
Mutex& settingsMutex() {
    static Mutex* m = new Mutex;
    return *m;
}

std::shared_ptr<const PushSettings>& settingsSlot() REQUIRES(settingsMutex()) {
    static auto* slot = new std::shared_ptr<const PushSettings>(std::make_shared<const PushSettings>());
    return *slot;
}

// Counts the changes: written only under the settings mutex, read without
// it by each thread to see whether its copy still holds.
std::atomic<std::uint64_t> s_generation{1};

// A thread's own copy of the settings in force and the change it belongs
// to. Its count is written by its thread (and by whoever keeps a snapshot),
// never by every thread that reads the settings.
struct ThreadCopy {
    std::uint64_t generation = 0;
    std::shared_ptr<const PushSettings> settings;
};

}  // namespace

std::shared_ptr<const PushSettings> currentSettings() {
    thread_local ThreadCopy t_copy;
    if (t_copy.generation != s_generation.load(std::memory_order_acquire)) {
        MutexLock lock(settingsMutex());
        t_copy.settings = std::make_shared<const PushSettings>(*settingsSlot());
        t_copy.generation = s_generation.load(std::memory_order_relaxed);
    }
    return t_copy.settings;
}

const char* refusedText(const SettingField& field, const std::string& value) {
    return field.refuse ? field.refuse(value) : nullptr;
}

void setPushSettings(const PushSettings& settings) {
    // The lines go out before the lock is taken: the sink may call back.
    auto next = std::make_shared<const PushSettings>(bounded(settings));
    MutexLock lock(settingsMutex());
    settingsSlot() = std::move(next);
    s_generation.fetch_add(1, std::memory_order_release);
}

PushSettings pushSettings() { return *currentSettings(); }

}  // namespace tarvo
