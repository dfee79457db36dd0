// A client whose resolver or registration service accepts and never answers
// delays only itself: another client keeps receiving meanwhile, and logout,
// a new login or destruction end the silent transfer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/server_resolver.h"
#include "http/transfer_pool.h"
#include "push/actions_fixture.h"
#include "support/silent_server.h"

namespace {

using actiontest::ActionsFixture;
using testsupport::eventually;
using testsupport::LocalService;
using testsupport::RecordingHandler;
using testsupport::SilentServer;

// Which of the two transfers hangs, and how the silent client starts it.
struct SilentCase {
    const char* name;
    bool registration;  // registerDevice; otherwise login (the resolver request)
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class SilentTransfer : public ActionsFixture, public ::testing::WithParamInterface<SilentCase> {
protected:
    // A new client reporting to `handler` whose transfer of the case has
    // been started against `silent` and, within the patience, reached it.
    tarvo::PushClient* startSilentClient(SilentServer& silent, RecordingHandler& handler) {
        pointAt(silent);
        tarvo::PushClient* client = tarvo::createPushClient();
        client->setHandler(&handler);
        start(*client);
        eventually([&] { return silent.accepted() == 1; });
        return client;
    }

    // Points the transfer of the case at `silent`, with an HTTP timeout no
    // wait of a test outlasts, so only an abort ends it.
    void pointAt(const SilentServer& silent) {
        const bool registration = GetParam().registration;
        LocalService::tune([&](tarvo::PushSettings& s) {
            (registration ? s.m_registrationHost : s.m_resolverHost) = silent.host();
            s.m_httpTimeoutMs = 120000;
        });
        tarvo::ServerResolver::instance().reset();
    }

    // Starts the silent client's transfer.
    void start(tarvo::PushClient& client) {
        const tarvo::PushAppInfo app = LocalService::app("silent-device");
        if (GetParam().registration) {
            client.registerDevice(app);
            return;
        }
        tarvo::PushLoginInfo login;
        login.m_userId = "1000099";
        login.m_token = "token";
        login.m_security = "c2Vzc2lvbi1zZWNyZXQtMTI=";
        login.m_resource = "pcSilent";
        client.login(app, login, tarvo::PushRegInfo());
    }
};

TEST_P(SilentTransfer, AnotherClientKeepsReceiving) {
    ASSERT_TRUE(connectAndRegister());
    SilentServer silent;
    RecordingHandler otherHandler;
    tarvo::PushClient* other = startSilentClient(silent, otherHandler);
    ASSERT_EQ(silent.accepted(), 1u);

    // Sent after the silent transfer began, received while it still waits.
    service().push().sendMessage(emulator::DeliveryTarget::user(user()), "while the other waits");
    EXPECT_EQ(m_handler.waitFor("message").text, "while the other waits");
    EXPECT_EQ(silent.closedByClient(), 0u);
    EXPECT_TRUE(otherHandler.events().empty());

    // The abort check ends the transfer once the client logs out.
    other->logout();
    EXPECT_TRUE(eventually([&] { return silent.closedByClient() == 1; }));
    if (GetParam().registration) {
        EXPECT_EQ(otherHandler.waitFor("registerDevice").a, tarvo::Cancelled);
    }
    other->setHandler(nullptr);
    tarvo::destroyPushClient(&other);
    ASSERT_TRUE(testsupport::drainIo());
    EXPECT_EQ(otherHandler.count("connection"), 0u);
}

TEST_P(SilentTransfer, DestroyingTheClientEndsTheTransfer) {
    SilentServer silent;
    RecordingHandler handler;
    tarvo::PushClient* client = startSilentClient(silent, handler);
    ASSERT_EQ(silent.accepted(), 1u);

    // Returns at once; the transfer ends on its own and reports to no one.
    tarvo::destroyPushClient(&client);
    EXPECT_TRUE(eventually([&] { return silent.closedByClient() == 1; }));
    ASSERT_TRUE(testsupport::drainIo());
    EXPECT_TRUE(handler.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Transfers, SilentTransfer,
                         ::testing::Values(SilentCase{"Resolver", false}, SilentCase{"Registration", true}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

class SupersededAttempt : public ActionsFixture {};

TEST_F(SupersededAttempt, ANewLoginGoesAheadAndTheOldOutcomeIsIgnored) {
    ASSERT_TRUE(connect());
    const std::string resolverHost = tarvo::pushSettings().m_resolverHost;
    {
        SilentServer silent;
        LocalService::tune([&](tarvo::PushSettings& s) {
            s.m_resolverHost = silent.host();
            s.m_httpTimeoutMs = 120000;
        });
        tarvo::ServerResolver::instance().reset();
        m_client->login(m_app, m_login, m_reg);
        ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));

        // The next login does not wait for the silent request, which it ends.
        LocalService::tune([&](tarvo::PushSettings& s) { s.m_resolverHost = resolverHost; });
        ASSERT_TRUE(login());
        EXPECT_TRUE(eventually([&] { return silent.closedByClient() == 1; }));
    }
    // Once the ended request's outcome has run, it has made no connection of
    // its own: the server saw the first login's and the last one's only.
    ASSERT_TRUE(eventually([] { return tarvo::TransferPool::instance().busy() == 0; }));
    ASSERT_TRUE(testsupport::drainIo());
    EXPECT_EQ(service().push().connections().size(), 2u);
    EXPECT_EQ(m_handler.count("connection"), 2u);
    EXPECT_TRUE(m_client->isConnected());
}

}  // namespace
