// Reading and writing the emulator's state file (JSON, checked member by member).
#include "emulator/state_file.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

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

Json::Value textList(const std::vector<std::string>& items) {
    // Starts as an array, not null, so that an empty list is written as [] and passes the
    // isArray() check in texts().
    Json::Value out(Json::arrayValue);
    for (const auto& item : items) out.append(item);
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
    // `object` must already be known to be a JSON object. The presence test comes first because
    // operator[] on a const value gives null for an absent member, which would then be reported as
    // a wrong type.
    const Json::Value& member(const Json::Value& object, const char* name, const std::string& where) const {
        if (!object.isMember(name)) fail(where + " has no member '" + name + "'");
        return object[name];
    }
    std::string text(const Json::Value& object, const char* name, const std::string& where,
                     bool nonEmpty = false) const {
        const Json::Value& value = member(object, name, where);
        if (!value.isString()) fail(where + "." + name + " is not a string");
        if (nonEmpty && value.asString().empty()) fail(where + "." + name + " is empty");
        return value.asString();
    }
    std::vector<std::string> texts(const Json::Value& object, const char* name,
                                   const std::string& where) const {
        const Json::Value& value = member(object, name, where);
        if (!value.isArray()) fail(where + "." + name + " is not an array");
        std::vector<std::string> out;
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (!value[i].isString())
                fail(where + "." + name + "[" + std::to_string(i) + "] is not a string");
            out.push_back(value[i].asString());
        }
        return out;
    }

private:
    const std::string& m_path;
};

DeviceState readRegistration(const Reader& reader, const Json::Value& value, const std::string& userId,
                             const std::string& where) {
    if (!value.isObject()) reader.fail(where + " is not an object");
    DeviceState app;
    app.userId = userId;
    // The flag is not in the file: serialise() writes registered applications only, so the
    // presence of the member stands for it.
    app.registered = true;
    app.appId = reader.text(value, "appId", where);
    app.packageName = reader.text(value, "packageName", where);
    app.regId = reader.text(value, "regId", where, true);
    app.regSecret = reader.text(value, "regSecret", where, true);
    // The action key: a wrong one would only show later as actions that never open.
    const auto key = fromBase64Strict(app.regSecret);
    // The text may decode and still be refused: 15 or 17 bytes fail here just as bad Base64 does.
    if (!key || key->size() != 16) reader.fail(where + ".regSecret is not the Base64 of 16 bytes");
    app.topics = reader.texts(value, "topics", where);
    app.aliases = reader.texts(value, "aliases", where);
    return app;
}

}  // namespace

std::string StateFile::serialise(const EmulatorState& state) {
    // Indexed by user id for the lookup below. Two registered entries with one id leave the later
    // one, and an entry whose user has no device is not written.
    std::map<std::string, const DeviceState*> apps;
    for (const auto& app : state.apps)
        if (app.registered) apps[app.userId] = &app;
    Json::Value root(Json::objectValue);
    root["format"] = kFormat;
    root["version"] = kVersion;
    Json::Value& devices = root["devices"] = Json::Value(Json::arrayValue);
    for (const DeviceRecord& record : state.devices) {
        Json::Value device(Json::objectValue);
        for (const RecordMember& m : kRecordMembers) device[m.name] = record.*m.field;
        auto app = apps.find(record.userId);
        if (app != apps.end()) {
            // A null member is created here and becomes an object at the first assignment; a
            // device without an application gets no such member at all.
            Json::Value& r = device["registration"];
            r["appId"] = app->second->appId;
            r["packageName"] = app->second->packageName;
            r["regId"] = app->second->regId;
            r["regSecret"] = app->second->regSecret;
            r["topics"] = textList(app->second->topics);
            r["aliases"] = textList(app->second->aliases);
        }
        devices.append(device);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    // Bytes as they are: a device's texts need not be UTF-8 and must read back unchanged.
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root) + "\n";
}

EmulatorState StateFile::parse(const std::string& text) const {
    const Reader reader(m_path);
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Must follow strictMode(), which sets a limit of its own. The deepest text written, a topic
    // inside a registration, needs about six levels.
    builder["stackLimit"] = 16;
    std::unique_ptr<Json::CharReader> json(builder.newCharReader());
    Json::Value root;
    std::string error;
    bool parsed = false;
    try {
        parsed = json->parse(text.data(), text.data() + text.size(), &root, &error);
    } catch (const Json::Exception& e) {
        // The reader throws rather than reports when nesting passes its bound.
        error = e.what();
    }
    // The reader's message can span several lines; the first is kept, or the whole text when it
    // has no line break.
    if (!parsed) reader.fail("not JSON: " + error.substr(0, error.find('\n')));
    if (!root.isObject()) reader.fail("not a JSON object");
    if (reader.text(root, "format", "the file") != kFormat)
        reader.fail("member 'format' is not '" + std::string(kFormat) + "'");
    const Json::Value& version = reader.member(root, "version", "the file");
    if (!version.isInt() || version.asInt() != kVersion)
        reader.fail("member 'version' is not " + std::to_string(kVersion));
    const Json::Value& devices = reader.member(root, "devices", "the file");
    if (!devices.isArray()) reader.fail("member 'devices' is not an array");

    EmulatorState state;
    std::set<std::string> seen;
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        const Json::Value& device = devices[i];
        if (!device.isObject()) reader.fail(where + " is not an object");
        DeviceRecord record;
        for (const RecordMember& m : kRecordMembers) record.*m.field = reader.text(device, m.name, where);
        if (record.userId.empty()) reader.fail(where + ".userId is empty");
        // User ids are the key that joins devices and applications, so a second device with the
        // same id is refused rather than merged.
        if (!seen.insert(record.userId).second)
            reader.fail(where + " repeats user id '" + record.userId + "'");
        // Optional: a device without it loads with no entry in `apps`. This must come before the
        // record is moved from below, as it still uses its user id.
        if (device.isMember("registration"))
            state.apps.push_back(
                readRegistration(reader, device["registration"], record.userId, where + ".registration"));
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
