// Options shared by the CLI's commands: where the services are (flags or an
// emulator's info file), the application's identity, and the login record
// file that `register` prints and `listen` reads.
#ifndef TARVO_CLI_HOST_OPTIONS_H
#define TARVO_CLI_HOST_OPTIONS_H

#include <string>
#include <vector>

#include "emulator/command_line.h"
#include "emulator/json_text.h"
#include "tarvo/push.h"

namespace cli {

using emulator::CommandLine;
using emulator::JsonValue;
using emulator::OptionDef;
using emulator::UsageError;

// --emulator, --registration-host, --ca-bundle, --resolver-host,
// --push-host, --push-port, --http-timeout, --proxy, --no-proxy.
std::vector<OptionDef> serviceOptions();
// --app-id, --app-token, --app-version, --package, --device-id, --model.
std::vector<OptionDef> appOptions();
std::vector<OptionDef> join(std::vector<OptionDef> a, const std::vector<OptionDef>& b);

// Reads an emulator's info file (tarvo-push-emulator --info-file); throws
// UsageError naming the problem.
JsonValue readEmulatorInfo(const std::string& path);
// The emulator's info file: --emulator, else the environment variable
// TARVO_EMULATOR; empty when neither names one.
std::string emulatorInfoPath(const CommandLine& args);
// The library settings: the defaults, then the emulator's info file, then
// the single flags. A CA bundle that cannot be read is a UsageError naming it.
tarvo::PushSettings settingsFrom(const CommandLine& args);
// The sender API base URL, without a trailing "/v1/" (the banner shows that
// form): --api, else the emulator info file's; throws UsageError when
// neither is given.
std::string senderApiFrom(const CommandLine& args);

// The application identity: `base` (e.g. from a login record), then flags,
// with defaults for what neither gives.
tarvo::PushAppInfo appFrom(const CommandLine& args, const tarvo::PushAppInfo& base = tarvo::PushAppInfo());

// The login record file: the four login texts and the application identity
// they were issued for. It holds credentials: it goes to standard output or
// a file the user names, never into a log.
std::string loginRecordJson(const tarvo::PushLoginInfo& login, const tarvo::PushAppInfo& app);
// Writes the record to `path` whole (a new file renamed over it) with mode
// 0600 whatever the umask; throws std::runtime_error naming `path`.
void writeLoginRecord(const std::string& path, const std::string& record);
// Prints the record on standard output; when that is a regular file, its
// mode becomes 0600 first, so that `register > login.json` stays private.
void printLoginRecord(const std::string& record);
// Throws UsageError naming the file and the problem.
void readLoginRecord(const std::string& path, tarvo::PushLoginInfo& login, tarvo::PushAppInfo& app);

// One JSON value as a single line.
std::string jsonLine(const JsonValue& value);
// Strict parse of a JSON text; false with `error` set when it is not JSON.
bool parseJson(const std::string& text, JsonValue& out, std::string& error);

}  // namespace cli

#endif  // TARVO_CLI_HOST_OPTIONS_H
