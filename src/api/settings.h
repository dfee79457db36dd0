// Access to the run-time settings record from inside the library.
#ifndef TARVO_API_SETTINGS_H
#define TARVO_API_SETTINGS_H

#include <memory>

#include "tarvo/push.h"

namespace tarvo {

// A snapshot of the settings in force. Cheap (one atomic shared-pointer load);
// a caller that needs several values reads them from one snapshot.
std::shared_ptr<const PushSettings> currentSettings();

}  // namespace tarvo

#endif  // TARVO_API_SETTINGS_H
