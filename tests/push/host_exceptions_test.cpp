// A host that throws from its callbacks, and a diagnostics sink that calls
// back into the library: neither may wedge the session.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/local_service.h"

namespace {

using testsupport::Event;
using testsupport::LocalService;
using testsupport::RecordingHandler;

// Throws from the first onConnectionChanged, after recording it.
class ThrowingHandler : public RecordingHandler {
public:
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        RecordingHandler::onConnectionChanged(connected, result, error);
        if (m_throws++ == 0) throw std::runtime_error("host failure");
    }
    std::atomic<int> m_throws{0};
};

tarvo::PushLoginInfo registerDevice(tarvo::PushClient* client, RecordingHandler& handler) {
    client->registerDevice(LocalService::app());
    Event registered = handler.waitFor("registerDevice");
    EXPECT_EQ(registered.a, tarvo::Success);
    return registered.login;
}

TEST(HostExceptions, ThrowingLoginCallbackLeavesTheSessionWorking) {
    LocalService service;
    ThrowingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    const tarvo::PushLoginInfo login = registerDevice(client, handler);
    client->login(LocalService::app(), login, tarvo::PushRegInfo());
    ASSERT_EQ(handler.waitFor("connection").a, 1);
    // The login went through whole: queued and later actions are written and
    // answered, and a loss is still reported.
    client->registerApp(nullptr);
    EXPECT_EQ(handler.waitFor("registerApp").a, tarvo::Success);
    ASSERT_TRUE(service.push().trigger(login.m_userId, emulator::Fault::Close));
    Event lost = handler.waitFor("connection", 2);
    EXPECT_EQ(lost.a, 0);
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
}

// A sink that calls an operation which itself writes diagnostic lines.
struct ReentrantSink {
    tarvo::PushClient* client = nullptr;
    std::atomic<int> lines{0};
    std::atomic<int> depth{0};
    static void write(const char*, std::size_t, void* context) {
        auto* self = static_cast<ReentrantSink*>(context);
        ++self->lines;
        if (self->depth++ == 0 && self->client) self->client->unregisterApp();
        --self->depth;
    }
};

TEST(HostExceptions, DiagnosticSinkMayCallAnOperationThatWritesLines) {
    ReentrantSink sink;
    sink.client = tarvo::createPushClient();
    tarvo::setDiagnosticSink(&ReentrantSink::write, &sink);
    // No records and no stream client: every line leads the sink into
    // unregisterApp, which writes lines of its own.
    sink.client->unregisterApp();
    tarvo::setDiagnosticSink(nullptr, nullptr);
    EXPECT_GE(sink.lines.load(), 2);
    tarvo::destroyPushClient(&sink.client);
}

}  // namespace
