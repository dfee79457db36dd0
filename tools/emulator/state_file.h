// The emulator's persisted state: registered devices and their application
// registrations as one JSON file, so that saved login records outlive a restart.
#ifndef TARVO_EMULATOR_STATE_FILE_H
#define TARVO_EMULATOR_STATE_FILE_H

#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/push_records.h"

namespace emulator {

// A state file that exists but cannot be read or is not a state the emulator
// wrote; the text names the file and the problem.
class StateFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What survives a restart. `apps` holds the application registrations
// (userId, appId, packageName, regId, regSecret, topics, aliases; the other
// members are not kept), each of a user in `devices`.
struct EmulatorState {
    std::vector<DeviceRecord> devices;
    std::vector<DeviceState> apps;
};

// Reads and writes one state file. The file holds credentials, so it is
// written with mode 0600 and replaced whole (see private_file.h). Reading
// treats the content as untrusted: its size is bounded and every member is
// checked before anything is used. Not thread-safe; the caller serialises.
class StateFile {
public:
    explicit StateFile(std::string path) : m_path(std::move(path)) {}
    const std::string& path() const { return m_path; }

    // A missing file is an empty state; throws StateFileError otherwise.
    EmulatorState load() const;
    // Throws std::runtime_error naming the file when it cannot be written.
    void save(const EmulatorState& state) const;

    // The state as the file's text, and back (StateFileError names `m_path`).
    static std::string serialise(const EmulatorState& state);
    EmulatorState parse(const std::string& text) const;

private:
    std::string m_path;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_STATE_FILE_H
