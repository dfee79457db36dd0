// Each part of a session keeps its own stop state: a registerDevice after a
// logout starts a registration, and never the login that the logout ended;
// a logout ends the registrations asked for before it, and no later one.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "http/transfer_pool.h"
#include "support/io_wait.h"
#include "support/known_device.h"
#include "support/local_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::eventually;
using testsupport::LocalService;
using testsupport::RecordingHandler;

// Where the login is when the logout comes.
struct StopCase {
    const char* name;
    // Its resolver request has reached the resolver; otherwise its connection
    // attempt has not started yet.
    bool resolverAsked;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopFixture : public ::testing::Test {
protected:
    void TearDown() override {
        m_client->setHandler(nullptr);
        tarvo::destroyPushClient(&m_client);
        EXPECT_TRUE(eventually([] { return tarvo::TransferPool::instance().busy() == 0; }));
        EXPECT_TRUE(testsupport::drainIo());
    }

    LocalService m_service;
    RecordingHandler m_handler;
    tarvo::PushClient* m_client = nullptr;
};

class StopState : public StopFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopState, RegisterAfterLogoutLeavesTheLoginEnded) {
    // The resolver's lists are not in and its answer is slow; the
    // registration answers later still, after a login that the logout did
    // not end would have connected.
    emulator::ResolverService::Script slowList;
    slowList.delay = 2s;
    m_service.resolver().script(slowList);
    emulator::RegistrationService::Script slowRegistration;
    slowRegistration.delay = 3s;
    m_service.registration().script(slowRegistration);

    m_client = tarvo::createPushClient();
    m_client->setHandler(&m_handler);
    const tarvo::PushAppInfo app = LocalService::app();
    const tarvo::PushLoginInfo login = pushtest::addKnownDevice(m_service, "1000051", app, "pcStop01");
    m_client->login(app, login, tarvo::PushRegInfo());
    if (GetParam().resolverAsked) {
        ASSERT_TRUE(eventually([&] { return m_service.resolver().requestCount() == 1; }));
    }
    m_client->logout();
    m_client->registerDevice(app);

    const Event registered = m_handler.waitFor("registerDevice");
    ASSERT_EQ(registered.name, "registerDevice");
    EXPECT_EQ(registered.a, tarvo::Success);
    EXPECT_EQ(m_handler.count("connection"), 0u);
    EXPECT_FALSE(m_client->isConnected());
    EXPECT_TRUE(m_service.push().connections().empty());
}

using RegistrationStop = StopFixture;

TEST_F(RegistrationStop, LogoutCancelsOnlyTheRegistrationsAskedBeforeIt) {
    // The first post is held at the service until the logout has come.
    emulator::RegistrationService::Script slow;
    slow.delay = 2s;
    m_service.registration().script(slow);
    m_client = tarvo::createPushClient();
    m_client->setHandler(&m_handler);
    const tarvo::PushAppInfo app = LocalService::app();
    m_client->registerDevice(app);
    m_client->registerDevice(app);  // waits behind the first
    ASSERT_TRUE(eventually([&] { return m_service.registration().requestCount() == 1; }));
    m_client->logout();
    m_client->registerDevice(app);

    ASSERT_EQ(m_handler.waitFor("registerDevice", 3).name, "registerDevice");
    std::vector<int> results;
    for (const Event& e : m_handler.events())
        if (e.name == "registerDevice") results.push_back(e.a);
    EXPECT_EQ(results, (std::vector<int>{tarvo::Cancelled, tarvo::Cancelled, tarvo::Success}));
    // The one that waited never posted.
    EXPECT_EQ(m_service.registration().requestCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Logins, StopState,
                         ::testing::Values(StopCase{"Queued", false}, StopCase{"Resolving", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
