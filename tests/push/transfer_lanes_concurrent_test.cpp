// Registrations and resolver requests run in separate lanes of the transfer
// pool: a registration service that accepts and never answers fills its own
// lane only, and a registration queued there that a logout cancels is
// answered at once and never runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "http/transfer_pool.h"
#include "support/io_wait.h"
#include "support/known_device.h"
#include "support/local_service.h"
#include "support/silent_server.h"

namespace {

using testsupport::Event;
using testsupport::eventually;
using testsupport::LocalService;
using testsupport::RecordingHandler;
using testsupport::SilentServer;

// More registrations than the lane has threads, so that some queue.
constexpr std::size_t kSilentRegistrations = 100;

class TransferLanesConcurrent : public ::testing::Test {
protected:
    // The registration service is `m_silent`; one post per registration, with
    // a timeout that ends the test by itself should a wait below fail. The
    // resolver's lists are not in, so a login asks the resolver on the pool.
    void SetUp() override {
        LocalService::tune([&](tarvo::PushSettings& s) {
            s.m_registrationHost = m_silent.host();
            s.m_httpTimeoutMs = 20000;
            s.m_registrationAttempts = 1;
        });
        tarvo::ServerResolver::instance().reset();
    }

    void TearDown() override {
        for (tarvo::PushClient*& client : m_clients) {
            client->setHandler(nullptr);
            tarvo::destroyPushClient(&client);
        }
        EXPECT_TRUE(eventually([] { return tarvo::TransferPool::instance().busy() == 0; }));
        EXPECT_TRUE(testsupport::drainIo());
    }

    // `count` clients whose registrations reach the silent service or queue
    // behind those that do; returns once the lane's threads are all taken.
    void startSilentRegistrations(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            tarvo::PushClient* client = tarvo::createPushClient();
            client->setHandler(&m_silentHandler);
            client->registerDevice(LocalService::app("silent-" + std::to_string(i)));
            m_clients.push_back(client);
        }
        const std::size_t running = std::min(count, tarvo::TransferPool::kMaxThreads);
        ASSERT_TRUE(eventually([&] { return m_silent.accepted() == running; }));
    }

    // The index of the first event of `name`; the event count when none.
    static std::size_t firstOf(const std::vector<Event>& events, const std::string& name) {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].name == name) return i;
        return events.size();
    }

    LocalService m_service;
    SilentServer m_silent;
    // Every client reports here, so the events are in one order.
    RecordingHandler m_silentHandler;
    std::vector<tarvo::PushClient*> m_clients;
};

TEST_F(TransferLanesConcurrent, SilentRegistrationsLeaveAnotherLoginAlone) {
    startSilentRegistrations(kSilentRegistrations);

    const tarvo::PushAppInfo app = LocalService::app("unrelated");
    const tarvo::PushLoginInfo login = pushtest::addKnownDevice(m_service, "1000077", app, "pcLane01");
    tarvo::PushClient* other = tarvo::createPushClient();
    other->setHandler(&m_silentHandler);
    m_clients.push_back(other);
    other->login(app, login, tarvo::PushRegInfo());

    const Event connected = m_silentHandler.waitFor("connection");
    ASSERT_EQ(connected.name, "connection");
    EXPECT_EQ(connected.a, 1);
    // The login's resolver request did not wait behind the registrations.
    const std::vector<Event> events = m_silentHandler.events();
    EXPECT_LT(firstOf(events, "connection"), firstOf(events, "registerDevice"));
    EXPECT_TRUE(other->isConnected());
}

TEST_F(TransferLanesConcurrent, LogoutAnswersAQueuedRegistrationAtOnce) {
    startSilentRegistrations(tarvo::TransferPool::kMaxThreads);

    // Queued behind the lane's running registrations, then cancelled there.
    tarvo::PushClient* queued = tarvo::createPushClient();
    queued->setHandler(&m_silentHandler);
    m_clients.push_back(queued);
    queued->registerDevice(LocalService::app("queued"));
    ASSERT_TRUE(testsupport::drainIo());
    queued->logout();

    // Its answer is the first: none of the running registrations has ended.
    const Event answer = m_silentHandler.waitFor("registerDevice");
    EXPECT_EQ(answer.a, tarvo::Cancelled);
    EXPECT_EQ(m_silentHandler.count("registerDevice"), 1u);

    // Once every transfer has ended, the cancelled one never reached the service.
    for (tarvo::PushClient*& client : m_clients) {
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
    }
    m_clients.clear();
    EXPECT_TRUE(eventually([] { return tarvo::TransferPool::instance().busy() == 0; }));
    EXPECT_EQ(m_silent.accepted(), tarvo::TransferPool::kMaxThreads);
}

}  // namespace
