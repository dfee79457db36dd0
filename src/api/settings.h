// Access to the run-time settings record from inside the library, and the
// one table of its fields with the range of each.
#ifndef TARVO_API_SETTINGS_H
#define TARVO_API_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tarvo/push.h"

namespace tarvo {

// A snapshot of the settings in force: the calling thread's own copy, taken
// under the settings mutex (a leaf: nothing else is taken under it, and it is
// never held while a line is written) on the thread's first call and again
// after each change; between changes a call takes no lock. A caller that
// needs several values reads them from one snapshot.
std::shared_ptr<const PushSettings> currentSettings();

// One member of PushSettings under its snake-case name (the name of the C and
// Python settings). Exactly one of the three member pointers is set. An
// integer member takes the values min..max; a text member takes what
// `refuse` does not refuse (every text when it is null).
struct SettingField {
    const char* name;
    std::string PushSettings::*text;
    std::int32_t PushSettings::*int32;
    std::int64_t PushSettings::*int64;
    std::int64_t min;
    std::int64_t max;
    // Why `value` cannot work in this field (a short phrase), or null.
    const char* (*refuse)(const std::string& value);
};

// The fields in member order; `count` receives their number.
const SettingField* settingFields(std::size_t& count);

// Why `value` cannot be stored in the text field `field`, or null when it can.
const char* refusedText(const SettingField& field, const std::string& value);

// True when `value` lies in the integer field's range.
inline bool inRange(const SettingField& field, std::int64_t value) {
    return value >= field.min && value <= field.max;
}

}  // namespace tarvo

#endif  // TARVO_API_SETTINGS_H
