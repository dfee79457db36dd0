// The CLI's shared options and the login record file.
#include "host_options.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "emulator/private_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cli {
namespace {

// Turns command-line flags, an emulator's info file and a stored login record into the settings,
// identity and credentials that the commands hand to the push library. JSON files take one path:
// readFile loads the bytes, parseJson applies strict rules, readJsonFile insists on an object, and
// text() checks single members. Bad input on that path ends as a UsageError, so a command can wrap
// its whole option phase in one catch; a record that cannot be written is a runtime_error instead.
// loginRecordJson and readLoginRecord must agree on member names, since one reads back what the
// other wrote.
std::string readFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read the " + std::string(what) + " '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

JsonValue readJsonFile(const std::string& path, const char* what) {
    JsonValue root;
    std::string error;
    if (!parseJson(readFile(path, what), root, error) || !root.is_object())
        throw UsageError("the " + std::string(what) + " '" + path + "' is not a JSON object" +
                         (error.empty() ? std::string() : ": " + error));
    return root;
}

std::string text(const JsonValue& object, const char* name, const std::string& path, bool required) {
    const JsonValue& value = emulator::jsonMember(object, name);
    if (value.is_null()) {
        if (required) throw UsageError("'" + path + "' has no member '" + name + "'");
        return std::string();
    }
    if (!value.is_string())
        throw UsageError("member '" + std::string(name) + "' of '" + path + "' is not a string");
    return value.get<std::string>();
}

}  // namespace

// `a` is taken by value, so the caller's list stays unchanged and calls can be nested. The options
// of `a` come first; duplicates are not removed.
std::vector<OptionDef> join(std::vector<OptionDef> a, const std::vector<OptionDef>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<OptionDef> serviceOptions() {
    return {
        {"emulator", "FILE",
         "take hosts, ports and CA bundle from a tarvo-push-emulator --info-file (default: $TARVO_EMULATOR)"},
        {"registration-host", "HOST[:PORT]", "registration service (https://HOST/pass/register)"},
        {"ca-bundle", "FILE", "CA bundle to trust for the registration service"},
        {"resolver-host", "HOST[:PORT]", "server-list resolver (http://HOST/gslb/)"},
        {"push-host", "HOST", "fallback push server host"},
        {"push-port", "PORT", "fallback push server port"},
        {"http-timeout", "MS", "timeout of one HTTP transfer of the library"},
        {"proxy", "URL",
         "reach every service through this proxy: http://[USER:PASS@]HOST:PORT (CONNECT) or "
         "socks5h://[USER:PASS@]HOST:PORT"},
        {"no-proxy", "LIST", "comma list of hosts reached without the proxy ('*': all)"},
    };
}

std::vector<OptionDef> appOptions() {
    return {
        {"app-id", "ID", "application id (default 1000001)"},
        {"app-token", "TOKEN", "application token (default cli-app-token)"},
        {"app-version", "TEXT", "application version (default 1.0.0)"},
        {"package", "NAME", "package name (default com.example.tarvo.cli)"},
        {"device-id", "ID", "device id (default cli-device)"},
        {"model", "TEXT", "device model (default pc)"},
    };
}

bool parseJson(const std::string& input, JsonValue& out, std::string& error) {
    return emulator::readJson(input, out, error);
}

std::string jsonLine(const JsonValue& value) { return emulator::jsonLine(value); }

JsonValue readEmulatorInfo(const std::string& path) { return readJsonFile(path, "emulator info file"); }

// A given --emulator wins even when its value is empty: the environment is then not consulted. An
// empty TARVO_EMULATOR counts the same as an unset one, since callers only test whether the path
// is empty.
std::string emulatorInfoPath(const CommandLine& args) {
    if (args.has("emulator")) return args.value("emulator");
    const char* named = std::getenv("TARVO_EMULATOR");
    return named ? std::string(named) : std::string();
}

tarvo::PushSettings settingsFrom(const CommandLine& args) {
    tarvo::PushSettings settings;
    const std::string path = emulatorInfoPath(args);
    if (!path.empty()) {
        const JsonValue info = readEmulatorInfo(path);
        settings.m_registrationHost = text(info, "registrationHost", path, true);
        settings.m_caBundle = text(info, "caBundle", path, true);
        settings.m_resolverHost = text(info, "resolverHost", path, true);
        settings.m_pushServerHost = text(info, "pushServerHost", path, true);
        settings.m_pushServerPort = text(info, "pushServerPort", path, true);
    }
    if (args.has("registration-host")) settings.m_registrationHost = args.value("registration-host");
    if (args.has("ca-bundle")) settings.m_caBundle = args.value("ca-bundle");
    if (args.has("resolver-host")) settings.m_resolverHost = args.value("resolver-host");
    if (args.has("push-host")) settings.m_pushServerHost = args.value("push-host");
    if (args.has("push-port")) settings.m_pushServerPort = std::to_string(args.port("push-port"));
    settings.m_httpTimeoutMs = args.number("http-timeout", settings.m_httpTimeoutMs, 1, 600000);
    // A text that is not a proxy ends each connection attempt with a
    // diagnostic line that names the mistake (and no credential).
    if (args.has("proxy")) settings.m_proxy = args.value("proxy");
    if (args.has("no-proxy")) settings.m_noProxy = args.value("no-proxy");
    // Said here by name; the library would only report a TLS failure.
    if (!settings.m_caBundle.empty() && !std::ifstream(settings.m_caBundle))
        throw UsageError(
            "cannot read the CA bundle '" + settings.m_caBundle + "'" +
            (args.has("ca-bundle") ? std::string() : " named by the emulator info file '" + path + "'"));
    return settings;
}

// With --api the info file is not opened, so a stale TARVO_EMULATOR does no harm here.
std::string senderApiFrom(const CommandLine& args) {
    std::string url;
    const std::string path = emulatorInfoPath(args);
    if (args.has("api"))
        url = args.value("api");
    else if (!path.empty())
        url = text(readEmulatorInfo(path), "senderApi", path, true);
    else
        throw UsageError(
            "say where the sender API is: --api URL or --emulator FILE (or TARVO_EMULATOR=FILE)");
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
    return url;
}

// Each field is settled on its own: the flag, else the value in `base`, else the built-in default.
tarvo::PushAppInfo appFrom(const CommandLine& args, const tarvo::PushAppInfo& base) {
    tarvo::PushAppInfo app = base;
    auto pick = [&](std::string& field, const char* option, const char* fallback) {
        if (args.has(option))
            field = args.value(option);
        else if (field.empty())
            field = fallback;
    };
    pick(app.m_appId, "app-id", "1000001");
    pick(app.m_appToken, "app-token", "cli-app-token");
    pick(app.m_appVersion, "app-version", "1.0.0");
    pick(app.m_packageName, "package", "com.example.tarvo.cli");
    pick(app.m_deviceId, "device-id", "cli-device");
    pick(app.m_model, "model", "pc");
    // Defaults fill only fields without a flag, so a flag given as an empty text stays empty up to
    // this check.
    if (app.empty()) throw UsageError("the application identity needs every field non-empty");
    return app;
}

std::string loginRecordJson(const tarvo::PushLoginInfo& login, const tarvo::PushAppInfo& app) {
    JsonValue root = JsonValue::object();
    root["userId"] = login.m_userId;
    root["token"] = login.m_token;
    root["security"] = login.m_security;
    root["resource"] = login.m_resource;
    JsonValue& a = root["app"];
    a["appId"] = app.m_appId;
    a["appToken"] = app.m_appToken;
    a["appVersion"] = app.m_appVersion;
    a["packageName"] = app.m_packageName;
    a["deviceId"] = app.m_deviceId;
    a["model"] = app.m_model;
    return jsonLine(root);
}

void writeLoginRecord(const std::string& path, const std::string& record) {
    // The error code is true only on failure. The added newline ends the file's single line, as
    // printLoginRecord does on standard output.
    if (const std::error_code error = emulator::writePrivateFile(path, record + "\n"))
        throw std::runtime_error("cannot write the login record '" + path + "': " + error.message());
}

void printLoginRecord(const std::string& record) {
#ifndef _WIN32
    struct stat info;
    // The mode is narrowed before any byte is written, so the credentials do not sit in the file
    // under wider permissions. Terminals and pipes are left alone.
    if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(STDOUT_FILENO, 0600);
#endif
    std::cout << record << std::endl;
}

void readLoginRecord(const std::string& path, tarvo::PushLoginInfo& login, tarvo::PushAppInfo& app) {
    const JsonValue root = readJsonFile(path, "login record");
    login.m_userId = text(root, "userId", path, true);
    login.m_token = text(root, "token", path, true);
    login.m_security = text(root, "security", path, true);
    login.m_resource = text(root, "resource", path, true);
    if (login.empty()) throw UsageError("the login record '" + path + "' has an empty member");
    const JsonValue& a = emulator::jsonMember(root, "app");
    if (a.is_null()) return;
    if (!a.is_object()) throw UsageError("member 'app' of '" + path + "' is not an object");
    app.m_appId = text(a, "appId", path, false);
    app.m_appToken = text(a, "appToken", path, false);
    app.m_appVersion = text(a, "appVersion", path, false);
    app.m_packageName = text(a, "packageName", path, false);
    app.m_deviceId = text(a, "deviceId", path, false);
    app.m_model = text(a, "model", path, false);
}

}  // namespace cli
