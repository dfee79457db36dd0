// The emulator's persisted state: a device and its app registration outlive a
// restart, the file is private and replaced whole, and a bad file is refused.
#include "emulator/state_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/json_text.h"
#include "emulator/local_service.h"
#include "emulator/private_file.h"
#include "http/server_resolver.h"
#include "support/io_wait.h"
#include "support/local_service.h"

namespace fs = std::filesystem;
using emulator::DeliveryTarget;
using emulator::JsonValue;
using emulator::LocalPushService;
using emulator::StateFile;
using emulator::StateFileError;
using testsupport::Event;
using testsupport::RecordingHandler;

namespace {

// Binary mode keeps the bytes as they are, so the result can be compared with what was written. A
// file that cannot be opened gives an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content. The stream closes on return, so the text is in the file before a
// service is started on it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Hidden files are listed too, so a leftover temporary file would show. The order is unspecified,
// which is why the tests compare a single name, a size or emptiness.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    return out;
}

// Gives each test a new folder and at most one service in m_service. A restart is played by
// stopping that service and starting another on the same path.
class PersistedState : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tarvo-state-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/state.json";
    }
    void TearDown() override {
        // The service goes first, so that it does not write into a folder being removed. The error
        // code overloads keep a failed clean-up from throwing.
        stopService();
        std::error_code ignored;
        fs::permissions(m_dir, fs::perms::owner_all, ignored);
        fs::remove_all(m_dir, ignored);
    }

    // A service on the state file with the library's settings pointed at it.
    LocalPushService& startService(const std::string& stateFile) {
        // Ends a previous service before another is made, so the two do not share the state file.
        stopService();
        emulator::LocalPushServiceOptions options;
        options.stateFile = stateFile;
        m_service = std::make_unique<LocalPushService>(options);
        m_service->start();
        tarvo::PushSettings settings = m_service->clientSettings();
        settings.m_reconnectUnitMs = 20;
        settings.m_httpTimeoutMs = 3000;
        // The settings apply to the whole process, so stopService puts the defaults back.
        // Otherwise a later test would talk to a service that has ended.
        tarvo::setPushSettings(settings);
        // The server list is fetched once per process; this service's is new.
        tarvo::ServerResolver::instance().reset();
        return *m_service;
    }
    // May be called when nothing runs, as TearDown does after a test that has already stopped its
    // service.
    void stopService() {
        if (!m_service) return;
        m_service->stop();
        m_service.reset();
        tarvo::setPushSettings(tarvo::PushSettings());
        tarvo::ServerResolver::instance().reset();
    }

    // The refusal of starting on the state file as it is, or "" when it started.
    std::string refusal() {
        emulator::LocalPushServiceOptions options;
        options.stateFile = m_path;
        // A local service is used, apart from m_service and the client settings, and it ends with
        // this function. Only StateFileError is turned into text; another exception passes through
        // and fails the test.
        LocalPushService service(options);
        try {
            service.start();
        } catch (const StateFileError& e) {
            EXPECT_FALSE(service.running());
            return e.what();
        }
        return std::string();
    }

    std::string m_dir;
    std::string m_path;
    std::unique_ptr<LocalPushService> m_service;
};

// A client logged in as `login` (registering the device first when it has no
// user id), its app registered; nullptr after a failed step.
struct LoggedClient {
    // Declared ahead of the client and therefore destroyed after it, since the client reports to
    // it.
    RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;

    // Logs out, detaches the handler, then destroys the client. Leaving the scope is thus enough
    // to end the session, also after a failed assertion.
    ~LoggedClient() {
        client->logout();
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
    }
    // Runs the steps in order, waiting for the event of one before starting the next, and returns
    // false at the first that fails.
    bool bringUp(const tarvo::PushLoginInfo& known) {
        const tarvo::PushAppInfo app = testsupport::LocalService::app();
        client->setHandler(&handler);
        login = known;
        if (login.empty()) {
            client->registerDevice(app);
            const Event registered = handler.waitFor("registerDevice");
            if (registered.a != tarvo::Success) return false;
            login = registered.login;
        }
        // The registration record is empty even for a known login, so the regId obtained below
        // comes from the service and not from something the client remembered.
        client->login(app, login, tarvo::PushRegInfo());
        if (handler.waitFor("connection").a != 1) return false;
        client->registerApp(nullptr);
        const Event registered = handler.waitFor("registerApp");
        reg = registered.reg;
        return registered.a == tarvo::Success;
    }
};

TEST_F(PersistedState, RegistrationSurvivesRestart) {
    tarvo::PushLoginInfo login;
    std::string regId;
    {
        // The inner block ends the client before the service is stopped. Only the login and the
        // regId are carried out of it for the second half.
        startService(m_path);
        LoggedClient device;
        ASSERT_TRUE(device.bringUp(tarvo::PushLoginInfo()));
        device.client->subscribe("news", "");
        ASSERT_EQ(device.handler.waitFor("subscribe").a, tarvo::Success);
        device.client->setAlias("alice", "");
        ASSERT_EQ(device.handler.waitFor("setAlias").a, tarvo::Success);
        login = device.login;
        regId = device.reg.m_regId;
        ASSERT_FALSE(regId.empty());
    }
    stopService();

    LocalPushService& service = startService(m_path);
    // Read before a client connects to the new service, so what it shows can only have come from
    // the file.
    const auto kept = service.push().device(login.m_userId);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->registered);
    EXPECT_EQ(kept->regId, regId);
    EXPECT_EQ(kept->topics, std::vector<std::string>{"news"});
    EXPECT_EQ(kept->aliases, std::vector<std::string>{"alice"});

    // The saved login record logs in, and the app keeps its regId.
    LoggedClient device;
    ASSERT_TRUE(device.bringUp(login));
    EXPECT_EQ(device.reg.m_regId, regId);
    const DeliveryTarget targets[] = {DeliveryTarget::regId(regId), DeliveryTarget::topic("news"),
                                      DeliveryTarget::alias("alice")};
    // Counts the messages so far: the three targets wait for the first, second and third message
    // event and do not match an earlier one again.
    std::size_t sent = 0;
    for (const DeliveryTarget& target : targets) {
        const auto report = service.push().sendMessage(target, "after restart " + target.value);
        EXPECT_EQ(report.userIds, std::vector<std::string>{login.m_userId}) << target.value;
        const Event message = device.handler.waitFor("message", ++sent);
        EXPECT_EQ(message.text, "after restart " + target.value);
    }

    // A device registered now gets a user id of its own.
    std::map<std::string, std::string> form = {{"devid", "another-device"}, {"appid", "2882303761517"}};
    // A service that started its numbering afresh after loading could hand out the id of a device
    // from the file.
    EXPECT_NE(service.registry().registerDevice(form).userId, login.m_userId);
}

TEST_F(PersistedState, FileIsPrivateWholeAndWrittenOnEachChange) {
    // With a mask of 022 a file created in the usual way would get mode 0644. Finding 0600
    // therefore shows that the mode does not depend on the mask.
    const mode_t previous = ::umask(022);
    LocalPushService& service = startService(m_path);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(m_path.c_str(), &info), 0) << "the state file is written at start";
    // The mode also holds the file type, so it is masked down to the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ::umask(022);
    const std::string userId = service.registry().registerDevice({{"devid", "d1"}, {"appid", "a1"}}).userId;
    ::umask(previous);
    // Written while running, not only at stop.
    const StateFile file(m_path);
    // The file is loaded again and again until the device appears, so the test does not assume
    // that registerDevice returns after the write. The id is compared as well as the count.
    EXPECT_TRUE(testsupport::eventually([&] {
        const auto devices = file.load().devices;
        return devices.size() == 1 && devices[0].userId == userId;
    }));
    ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entriesOf(m_dir), std::vector<std::string>{"state.json"}) << "a temporary file was left";
    // Taken before stopService, which destroys the object that service refers to.
    const std::string token = service.registry().find(userId).value_or(emulator::DeviceRecord()).token;
    stopService();
    EXPECT_EQ(file.load().devices.at(0).token, token);
}

TEST(StateFileFormat, RoundTripKeepsBytesAndOnlyRegisteredApps) {
    emulator::EmulatorState state;
    emulator::DeviceRecord record;
    record.userId = "1000001";
    record.token = "t";
    record.security = "s";
    // The length is given explicitly: c, a, f, two bytes for the accented letter, a space and two
    // more bytes make 8. JSON text is UTF-8, where the byte ff cannot occur, so the writer has to
    // encode it in some way.
    record.model = std::string("caf\xc3\xa9 \xff\x01", 8);  // UTF-8, then bytes that are not
    state.devices = {record};
    record.userId = "1000002";
    state.devices.push_back(record);
    emulator::DeviceState app;
    app.userId = "1000001";
    app.registered = true;
    app.appId = "a";
    app.regId = "reg1";
    app.regSecret = "AAECAwQFBgcICQoLDA0ODw==";
    app.topics = {"news", "sport"};
    emulator::DeviceState unregistered;
    unregistered.userId = "1000002";
    // Two apps go in and one comes back: the unregistered one is dropped, while its device is
    // kept.
    state.apps = {app, unregistered};

    // The folder need not exist, because the round trip works on text in memory.
    const StateFile file("/nowhere/state.json");
    const emulator::EmulatorState back = file.parse(StateFile::serialise(state));
    ASSERT_EQ(back.devices.size(), 2u);
    EXPECT_EQ(back.devices[0].model, record.model);
    ASSERT_EQ(back.apps.size(), 1u);
    EXPECT_EQ(back.apps[0].userId, "1000001");
    EXPECT_EQ(back.apps[0].regSecret, app.regSecret);
    EXPECT_EQ(back.apps[0].topics, app.topics);
    EXPECT_TRUE(back.apps[0].registered);
}

// A valid state of one registered device, as a JSON value to spoil.
JsonValue validState() {
    // Built with the real serialiser, so the value follows the current format, and a change made
    // to it is the sole reason for a refusal.
    emulator::EmulatorState state;
    emulator::DeviceRecord record;
    record.userId = "1000001";
    state.devices = {record};
    emulator::DeviceState app;
    app.userId = "1000001";
    app.registered = true;
    app.regId = "reg1";
    app.regSecret = "AAECAwQFBgcICQoLDA0ODw==";
    state.apps = {app};
    return JsonValue::parse(StateFile::serialise(state));
}

std::string jsonText(const JsonValue& value) { return value.dump(1, '\t'); }

// For each spoiled file the refusal must name the path and the fault, and the file must be left as
// it was, so that its owner can still repair it.
TEST_F(PersistedState, MalformedFileIsRefusedNamingItAndKept) {
    struct Case {
        const char* what;
        std::function<std::string()> text;
        const char* expected;
    };
    // Returns a function that starts from a new valid state, so one case's change does not reach
    // another. The change is captured by value because the returned function outlives this call.
    auto spoiled = [](std::function<void(JsonValue&)> change) {
        return [change] {
            JsonValue root = validState();
            change(root);
            return jsonText(root);
        };
    };
    auto raw = [](std::string text) { return [text] { return text; }; };
    // The message must name the spoiled member by its position, such as devices[0].token. Four
    // Base64 characters hold at most 3 bytes, so the bad secret falls short of 16. The last file
    // is 17 MiB, just over the limit of 16.
    const Case cases[] = {
        {"not JSON", raw("{\"format\":"), "not JSON"},
        {"deep nesting", raw(std::string(100000, '[')), "not JSON"},
        {"trailing text", raw(jsonText(validState()) + " x"), "not JSON"},
        {"not an object", raw("[]"), "not a JSON object"},
        {"other format", spoiled([](JsonValue& r) { r["format"] = "other"; }), "member 'format'"},
        {"other version", spoiled([](JsonValue& r) { r["version"] = 2; }), "member 'version' is not 1"},
        {"devices not a list", spoiled([](JsonValue& r) { r["devices"] = 1; }), "'devices' is not an array"},
        {"device not an object", spoiled([](JsonValue& r) { r["devices"][0] = "x"; }),
         "devices[0] is not an object"},
        {"member of a wrong type", spoiled([](JsonValue& r) { r["devices"][0]["token"] = 7; }),
         "devices[0].token is not a string"},
        {"member missing", spoiled([](JsonValue& r) { r["devices"][0].erase("security"); }),
         "devices[0] has no member 'security'"},
        {"empty user id", spoiled([](JsonValue& r) { r["devices"][0]["userId"] = ""; }),
         "devices[0].userId is empty"},
        {"repeated user", spoiled([](JsonValue& r) {
             // Copied first, because push_back may move the array's elements while a reference
             // into it is being read.
             const JsonValue first = r["devices"][0];
             r["devices"].push_back(first);
         }),
         "devices[1] repeats user id '1000001'"},
        {"bad secret", spoiled([](JsonValue& r) { r["devices"][0]["registration"]["regSecret"] = "AAEC"; }),
         "regSecret is not the Base64 of 16 bytes"},
        {"topic not a string",
         spoiled([](JsonValue& r) { r["devices"][0]["registration"]["topics"][0] = 1; }),
         "registration.topics[0] is not a string"},
        {"too large", raw(std::string(17 * 1024 * 1024, ' ')), "larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        const std::string text = c.text();
        writeText(m_path, text);
        const std::string error = refusal();
        EXPECT_NE(error.find("'" + m_path + "'"), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
        // Compared inside EXPECT_TRUE so that a failure does not print both texts, which can be 17
        // MiB long.
        EXPECT_TRUE(readText(m_path) == text) << c.what << ": a refused file was changed";
    }
    // The same path now becomes a folder, which must be refused as not being a regular file.
    fs::remove(m_path);
    fs::create_directory(m_path);
    EXPECT_NE(refusal().find("not a regular file"), std::string::npos);
}

TEST_F(PersistedState, UnwritablePlaceIsAnErrorAndLeavesNoFile) {
    // Below a regular file: no folder to write in, whoever runs the test.
    writeText(m_dir + "/plain", "x");
    emulator::LocalPushServiceOptions options;
    options.stateFile = m_dir + "/plain/state.json";
    LocalPushService service(options);
    // StateFileError is caught ahead of std::runtime_error, as the broader handler could otherwise
    // take it and hide that the wrong kind of error was raised.
    try {
        service.start();
        ADD_FAILURE() << "started with a state file it cannot write";
    } catch (const StateFileError& e) {
        ADD_FAILURE() << "an unwritable place is not a malformed file: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write the state file '" + options.stateFile + "'"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(service.running());

    // A rename that fails (the target is a folder) removes its temporary file.
    fs::create_directory(m_dir + "/taken");
    // A true result means failure here: a file cannot be renamed over a folder.
    EXPECT_TRUE(emulator::writePrivateFile(m_dir + "/taken", "secret"));
    // The two entries are the file "plain" and the folder "taken"; a third would be the temporary
    // file.
    EXPECT_EQ(entriesOf(m_dir).size(), 2u) << "a temporary file was left";

    if (::geteuid() == 0) return;  // the owner's permissions do not bind root
    fs::create_directory(m_dir + "/locked");
    // Read and execute without write: the folder can still be listed for the last check, but
    // nothing can be created in it.
    fs::permissions(m_dir + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
    options.stateFile = m_dir + "/locked/state.json";
    LocalPushService locked(options);
    EXPECT_THROW(locked.start(), std::runtime_error);
    EXPECT_TRUE(entriesOf(m_dir + "/locked").empty());
}

}  // namespace
