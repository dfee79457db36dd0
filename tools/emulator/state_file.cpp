// Reading and writing the emulator's state file (JSON, checked member by member).
#include "emulator/state_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "emulator/json_text.h"
#include "emulator/private_file.h"
#include "emulator/push_crypto.h"

namespace emulator {
namespace {

// Converts an EmulatorState to JSON text and back, and moves that text to and from disk. Saving
// runs serialise(), which joins each registered application to its device by user id, and hands
// the text to writePrivateFile(). Loading reads a bounded amount and gives it to parse(), which
// takes members through Reader and throws at the first one that does not fit, so a caller gets a
// complete state or an exception. Both directions walk kRecordMembers, which keeps the device
// members written and read the same.
const char* const kFormat = "tarvo-push-emulator state";
// parse() accepts this number alone, so raising it makes files already saved unreadable unless
// parse() also takes the old one.
const int kVersion = 1;
// Far beyond any developer's devices, small enough to read whole.
const std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// The members of a DeviceRecord, in the order they are written.
struct RecordMember {
    const char* name;
    std::string DeviceRecord::*field;
};
// Each entry is both written and required: a member added here makes parse() refuse files saved
// without it.
const RecordMember kRecordMembers[] = {
    {"userId", &DeviceRecord::userId},         {"token", &DeviceRecord::token},
    {"security", &DeviceRecord::security},     {"deviceId", &DeviceRecord::deviceId},
    {"appId", &DeviceRecord::appId},           {"appToken", &DeviceRecord::appToken},
    {"appVersion", &DeviceRecord::appVersion}, {"packageName", &DeviceRecord::packageName},
    {"model", &DeviceRecord::model},
};

JsonValue textList(const std::vector<std::string>& items) {
    JsonValue out = JsonValue::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// Member checks of one parse; every failure names the file and the member.
class Reader {
public:
    // Keeps a reference, so the path string must outlive the Reader.
    explicit Reader(const std::string& path) : m_path(path) {}

    [[noreturn]] void fail(const std::string& why) const {
        throw StateFileError("the state file '" + m_path + "' is not valid: " + why);
    }
    const JsonValue& member(const JsonValue& object, const char* name, const std::string& where) const {
        const auto found = object.find(name);
        if (found == object.end()) fail(where + " has no member '" + name + "'");
        return *found;
    }
    std::string text(const JsonValue& object, const char* name, const std::string& where,
                     bool nonEmpty = false) const {
        const JsonValue& value = member(object, name, where);
        if (!value.is_string()) fail(where + "." + name + " is not a string");
        if (nonEmpty && value.get_ref<const std::string&>().empty()) fail(where + "." + name + " is empty");
        return value.get<std::string>();
    }
    std::vector<std::string> texts(const JsonValue& object, const char* name,
                                   const std::string& where) const {
        const JsonValue& value = member(object, name, where);
        if (!value.is_array()) fail(where + "." + name + " is not an array");
        std::vector<std::string> out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_string())
                fail(where + "." + name + "[" + std::to_string(i) + "] is not a string");
            out.push_back(value[i].get<std::string>());
        }
        return out;
    }

private:
    const std::string& m_path;
};

DeviceState readRegistration(const Reader& reader, const JsonValue& value, const std::string& userId,
                             const std::string& where) {
    if (!value.is_object()) reader.fail(where + " is not an object");
    DeviceState app;
    app.userId = userId;
    app.registered = true;
    app.appId = reader.text(value, "appId", where);
    app.packageName = reader.text(value, "packageName", where);
    app.regId = reader.text(value, "regId", where, true);
    app.regSecret = reader.text(value, "regSecret", where, true);
    // The action key: a wrong one would only show later as actions that never open.
    const auto key = fromBase64Strict(app.regSecret);
    if (!key || key->size() != 16) reader.fail(where + ".regSecret is not the Base64 of 16 bytes");
    app.topics = reader.texts(value, "topics", where);
    app.aliases = reader.texts(value, "aliases", where);
    return app;
}

}  // namespace

std::string StateFile::serialise(const EmulatorState& state) {
    std::map<std::string, const DeviceState*> apps;
    for (const auto& app : state.apps)
        if (app.registered) apps[app.userId] = &app;
    JsonValue root = JsonValue::object();
    root["format"] = kFormat;
    root["version"] = kVersion;
    JsonValue& devices = root["devices"] = JsonValue::array();
    for (const DeviceRecord& record : state.devices) {
        JsonValue device = JsonValue::object();
        for (const RecordMember& m : kRecordMembers) device[m.name] = record.*m.field;
        auto app = apps.find(record.userId);
        if (app != apps.end()) {
            JsonValue& r = device["registration"];
            r["appId"] = app->second->appId;
            r["packageName"] = app->second->packageName;
            r["regId"] = app->second->regId;
            r["regSecret"] = app->second->regSecret;
            r["topics"] = textList(app->second->topics);
            r["aliases"] = textList(app->second->aliases);
        }
        devices.push_back(std::move(device));
    }
    // Bytes as they are: a device's texts need not be UTF-8 and must read back unchanged.
    return jsonIndented(root) + "\n";
}

EmulatorState StateFile::parse(const std::string& text) const {
    const Reader reader(m_path);
    JsonReadOptions options;
    options.maxDepth = 16;
    JsonValue root;
    std::string error;
    if (!readJson(text, root, error, options)) reader.fail("not JSON: " + error);
    if (!root.is_object()) reader.fail("not a JSON object");
    if (reader.text(root, "format", "the file") != kFormat)
        reader.fail("member 'format' is not '" + std::string(kFormat) + "'");
    const JsonValue& version = reader.member(root, "version", "the file");
    // 1 and 1.0 alike.
    if (!version.is_number() || version.get<double>() != kVersion)
        reader.fail("member 'version' is not " + std::to_string(kVersion));
    const JsonValue& devices = reader.member(root, "devices", "the file");
    if (!devices.is_array()) reader.fail("member 'devices' is not an array");

    EmulatorState state;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        const JsonValue& device = devices[i];
        if (!device.is_object()) reader.fail(where + " is not an object");
        DeviceRecord record;
        for (const RecordMember& m : kRecordMembers) record.*m.field = reader.text(device, m.name, where);
        if (record.userId.empty()) reader.fail(where + ".userId is empty");
        if (!seen.insert(record.userId).second)
            reader.fail(where + " repeats user id '" + record.userId + "'");
        if (device.contains("registration"))
            state.apps.push_back(
                readRegistration(reader, device.at("registration"), record.userId, where + ".registration"));
        state.devices.push_back(std::move(record));
    }
    return state;
}

EmulatorState StateFile::load() const {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(m_path, error);
    // Tested before `error`, which may be set for a missing path as well; the other order would
    // turn a first run into a failure.
    if (status.type() == fs::file_type::not_found) return EmulatorState();
    auto cannot = [&](const std::string& why) {
        return StateFileError("cannot read the state file '" + m_path + "': " + why);
    };
    if (error) throw cannot(error.message());
    // Checked before opening, since opening a FIFO could block and a device may never reach an
    // end.
    if (status.type() != fs::file_type::regular) throw cannot("not a regular file");
    std::ifstream in(m_path, std::ios::binary);
    if (!in) throw cannot(std::strerror(errno));
    std::string text;
    char piece[64 * 1024];
    // The last piece is usually short: read() then reports failure although bytes arrived, so
    // gcount() decides. A 100 KiB file gives 64 KiB, then 36 KiB with the stream failed, then 0,
    // which ends the loop.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        text.append(piece, static_cast<std::size_t>(in.gcount()));
        // Checked after each piece, so memory use stays within one piece of the limit even if the
        // file grows while it is read. Exactly 16 MiB is still accepted.
        if (text.size() > kMaxFileBytes)
            throw cannot("larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB");
    }
    if (in.bad()) throw cannot(std::strerror(errno));
    return parse(text);
}

void StateFile::save(const EmulatorState& state) const {
    // Throws a plain std::runtime_error, so a handler for StateFileError alone does not catch it.
    if (const std::error_code error = writePrivateFile(m_path, serialise(state)))
        throw std::runtime_error("cannot write the state file '" + m_path + "': " + error.message());
}

}  // namespace emulator
