// The exported records and the factory functions.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "support/io_wait.h"
#include "tarvo/push.h"

namespace {

// Every field gets a non-empty value, so empty() is false on the result and a test can blank one
// field to see what that field alone does.
tarvo::PushAppInfo fullApp() {
    tarvo::PushAppInfo app;
    app.m_appVersion = "1.0";
    app.m_packageName = "com.example";
    app.m_appId = "42";
    app.m_appToken = "tok";
    app.m_deviceId = "dev";
    app.m_model = "pc";
    return app;
}

TEST(Records, AppInfoEmptyIgnoresModelOnly) {
    tarvo::PushAppInfo app = fullApp();
    EXPECT_FALSE(app.empty());
    // A record with no model still counts as filled: the five other fields are untouched here, so
    // empty() must stay false.
    app.m_model.clear();
    EXPECT_FALSE(app.empty());
    // Each of the other five fields makes the record empty on its own.
    std::string tarvo::PushAppInfo::*fields[] = {
        &tarvo::PushAppInfo::m_appVersion, &tarvo::PushAppInfo::m_packageName, &tarvo::PushAppInfo::m_appId,
        &tarvo::PushAppInfo::m_appToken, &tarvo::PushAppInfo::m_deviceId};
    for (auto field : fields) {
        // Each round starts from a new full record. Blanking one shared record would leave the
        // earlier fields empty too, and from the second round on the check would pass whatever the
        // current field did.
        tarvo::PushAppInfo copy = fullApp();
        copy.*field = "";
        EXPECT_TRUE(copy.empty());
    }
}

TEST(Records, ClearEmptiesAndCopiesKeepEveryField) {
    tarvo::PushAppInfo app = fullApp();
    tarvo::PushAppInfo copy(app);
    // Compared field by field, because a copy that lost only the model would still pass a check
    // through empty().
    EXPECT_EQ(copy.m_appVersion, "1.0");
    EXPECT_EQ(copy.m_packageName, "com.example");
    EXPECT_EQ(copy.m_appId, "42");
    EXPECT_EQ(copy.m_appToken, "tok");
    EXPECT_EQ(copy.m_deviceId, "dev");
    EXPECT_EQ(copy.m_model, "pc");
    app.clear();
    EXPECT_TRUE(app.empty());
    // empty() ignores the model and is true as soon as one required field is blank, so the check
    // before this one can't show that clear() reached the model.
    EXPECT_TRUE(app.m_model.empty());

    tarvo::PushLoginInfo login;
    EXPECT_TRUE(login.empty());
    login.m_userId = "u";
    login.m_token = "t";
    login.m_security = "s";
    // Three of the four fields are set and the record still counts as empty; only the resource,
    // added next, makes it usable.
    EXPECT_TRUE(login.empty());
    login.m_resource = "r";
    EXPECT_FALSE(login.empty());
    tarvo::PushLoginInfo loginCopy;
    // Assignment to an existing record is tried here, while the app and registration records go
    // through the copy constructor.
    loginCopy = login;
    EXPECT_EQ(loginCopy.m_resource, "r");
    EXPECT_EQ(loginCopy.m_security, "s");
    login.clear();
    EXPECT_TRUE(login.empty());
    EXPECT_TRUE(login.m_userId.empty());

    tarvo::PushRegInfo reg;
    reg.m_regId = "id";
    // An id without its secret isn't a usable registration, so the record stays empty until both
    // are present.
    EXPECT_TRUE(reg.empty());
    reg.m_regSecret = "secret";
    EXPECT_FALSE(reg.empty());
    tarvo::PushRegInfo regCopy(reg);
    EXPECT_EQ(regCopy.m_regSecret, "secret");
    reg.clear();
    EXPECT_TRUE(reg.empty());
}

TEST(Records, MessageCopyKeepsAllNineFields) {
    tarvo::TarvoMessage m;
    // The two numbers are read before anything is assigned, which shows that a new message starts
    // with them at zero and not with indeterminate values.
    EXPECT_EQ(m.m_messageType, 0);
    EXPECT_EQ(m.m_notifyId, 0);
    m.m_messageType = 1;
    m.m_messageId = "id";
    m.m_alias = "a";
    m.m_topic = "t";
    m.m_category = "c";
    // The explicit length keeps the zero byte inside the payload. Built from the bare literal, the
    // string would stop at "p" with length 1, and a copy that cuts at the first zero would go
    // unnoticed.
    m.m_payload = std::string("p\0q", 3);
    m.m_notifyId = 7;
    m.m_notifyType = -1;
    m.m_passThrough = 1;
    tarvo::TarvoMessage c(m);
    EXPECT_EQ(c.m_messageType, 1);
    EXPECT_EQ(c.m_messageId, "id");
    EXPECT_EQ(c.m_alias, "a");
    EXPECT_EQ(c.m_topic, "t");
    EXPECT_EQ(c.m_category, "c");
    EXPECT_EQ(c.m_payload, std::string("p\0q", 3));
    EXPECT_EQ(c.m_notifyId, 7);
    EXPECT_EQ(c.m_notifyType, -1);
    EXPECT_EQ(c.m_passThrough, 1);
}

// A client that only tells when it is deleted, by running `onDelete` from
// its destructor.
class DeletionProbe : public tarvo::PushClient {
public:
    explicit DeletionProbe(std::function<void()> onDelete) : m_onDelete(std::move(onDelete)) {}
    // The destructor body runs before the members are destroyed, so the callback and what it
    // captured are still alive when it is called.
    ~DeletionProbe() override { m_onDelete(); }
    void setHandler(tarvo::PushHandler*) override {}
    const std::vector<std::string>& aliases() override { return m_none; }
    const std::vector<std::string>& topics() override { return m_none; }
    void registerDevice(const tarvo::PushAppInfo&) override {}
    void login(const tarvo::PushAppInfo&, const tarvo::PushLoginInfo&, const tarvo::PushRegInfo&) override {}
    void logout() override {}
    bool isConnected() override { return false; }
    void registerApp(void*) override {}
    void unregisterApp() override {}
    void setAlias(const std::string&, const std::string&) override {}
    void unsetAlias(const std::string&, const std::string&) override {}
    void subscribe(const std::string&, const std::string&) override {}
    void unsubscribe(const std::string&, const std::string&) override {}

private:
    std::function<void()> m_onDelete;
    // Both list getters return a reference to this one vector, which stays empty; a local vector
    // would leave the caller with a dangling reference.
    std::vector<std::string> m_none;
};

// destroyPushClient nulls the host's pointer at once, is harmless on a null
// pointer or address, and deletes the client later on the I/O thread (where
// its completions run), never on the host's thread.
TEST(Factory, DestroyNullsPointerAndDeletesOnIoThread) {
    tarvo::PushClient* real = tarvo::createPushClient();
    ASSERT_NE(real, nullptr);
    tarvo::destroyPushClient(&real);
    EXPECT_EQ(real, nullptr);
    // The first call left the pointer null, so this passes a valid address holding null, and the
    // next call passes no address at all.
    tarvo::destroyPushClient(&real);
    tarvo::destroyPushClient(nullptr);

    const std::thread::id host = std::this_thread::get_id();
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved. The probe's own reference also keeps it alive if the test gives up before the
    // deletion has run.
    auto deletedOn = std::make_shared<std::promise<std::pair<bool, bool>>>();
    tarvo::PushClient* client = new DeletionProbe([deletedOn, host] {
        // The first value tells whether the destructor runs on an I/O thread, the second whether
        // it runs on the host's thread; the test expects true and false.
        deletedOn->set_value(
            {xmpp::ConnectionService::instance()->onIoThread(), std::this_thread::get_id() == host});
    });
    tarvo::destroyPushClient(&client);
    EXPECT_EQ(client, nullptr);
    auto where = deletedOn->get_future();
    // The wait has a limit and is asserted first, because get() on its own would block forever if
    // the client were never deleted.
    ASSERT_EQ(where.wait_for(testsupport::kPatience), std::future_status::ready);
    const std::pair<bool, bool> ran = where.get();
    EXPECT_TRUE(ran.first);
    EXPECT_FALSE(ran.second);
}

// Ending the I/O service (as at process exit) still runs a deletion that
// destroyPushClient queued before it, and a later instance() runs again.
TEST(Factory, DeletionQueuedBeforeServiceEndStillRuns) {
    // Atomic because the I/O thread writes it while this thread reads it.
    std::atomic<bool> deleted{false};
    xmpp::ConnectionService* const ending = xmpp::ConnectionService::instance();
    // Hold the I/O thread so that the deletion is still queued when the
    // service is told to end.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The limit on the wait keeps the I/O thread from being held for good if the release never
    // comes.
    boost::asio::post(ending->ioService(), [released] { released.wait_for(testsupport::kPatience); });
    tarvo::PushClient* client = new DeletionProbe([&deleted] { deleted = true; });
    tarvo::destroyPushClient(&client);
    // The release comes from a second thread because this one is about to enter destroyInstance()
    // while the loop is still held.
    std::thread releaser([&] {
        // instance() yields another service only once destroyInstance has
        // let go of the registry, after queuing the end of the loop: the
        // held thread is released with the deletion and the end both queued.
        testsupport::eventually([&] { return xmpp::ConnectionService::instance() != ending; });
        release.set_value();
    });
    xmpp::ConnectionService::destroyInstance();
    releaser.join();
    // Nothing waits for the deletion at this point, so it must have run by the time
    // destroyInstance() has returned and the releaser is joined.
    EXPECT_TRUE(deleted);
    std::promise<void> ran;
    // Running a posted task shows that the new service's loop is turning, which getting an
    // instance back would not prove.
    boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(testsupport::kPatience), std::future_status::ready);
}

TEST(Settings, DefaultsAreTheBuiltInValuesAndOverridesApply) {
    const tarvo::PushSettings defaults;
    EXPECT_EQ(defaults.m_pushServerPort, "5222");
    EXPECT_EQ(defaults.m_channel, "5");
    EXPECT_EQ(defaults.m_model, "pc");
    EXPECT_EQ(defaults.m_streamVersion, "105");
    EXPECT_EQ(defaults.m_sdkVersion, "1.0");
    EXPECT_EQ(defaults.m_osName, "windows");
    EXPECT_EQ(defaults.m_keepAliveMs, 240000);
    EXPECT_EQ(defaults.m_reconnectInitialDelay, 10);
    EXPECT_EQ(defaults.m_reconnectMaxDelay, 300);
    EXPECT_EQ(defaults.m_httpTimeoutMs, 10000);
    EXPECT_EQ(defaults.m_registrationAttempts, 3);
    // Only the length is checked, not the bytes.
    EXPECT_EQ(defaults.m_actionIv.size(), 16u);
    // The .invalid top-level domain is reserved and never resolves, so a host that forgets to set
    // its own servers can't reach a real one by default.
    for (const std::string* host : {&defaults.m_serviceDomain, &defaults.m_pushServerHost,
                                    &defaults.m_registrationHost, &defaults.m_resolverHost}) {
        EXPECT_NE(host->find(".invalid"), std::string::npos) << *host;
    }

    tarvo::PushSettings changed = defaults;
    changed.m_keepAliveMs = 50;
    tarvo::setPushSettings(changed);
    EXPECT_EQ(tarvo::pushSettings().m_keepAliveMs, 50);
    // The settings are shared by the whole process, so the defaults go back in; otherwise later
    // tests in this program would run with a keep-alive of 50 ms.
    tarvo::setPushSettings(defaults);
    EXPECT_EQ(tarvo::pushSettings().m_keepAliveMs, 240000);
}

}  // namespace
