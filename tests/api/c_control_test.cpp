// The C interface's connection state and reconnect_now against the local push
// service, and the range of the jitter setting.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "support/io_wait.h"
#include "support/known_device.h"
#include "support/local_service.h"
#include "tarvo/push_c.h"

namespace {

using testsupport::LocalService;
using testsupport::RecordingHandler;

tarvo_string view(const std::string& s) { return tarvo_string{s.data(), s.size()}; }

tarvo_connection_state stateOf(tarvo_client* client) {
    tarvo_connection_state state;
    std::memset(&state, 0x5a, sizeof state);
    state.struct_size = sizeof state;
    EXPECT_EQ(tarvo_client_state(client, &state), TARVO_SUCCESS);
    return state;
}

TEST(CControl, StateAndReconnectNow) {
    LocalService service;
    LocalService::tune([](tarvo::PushSettings& s) { s.m_reconnectUnitMs = 5000; });
    const tarvo::PushAppInfo app = LocalService::app("c-control");
    const std::string resource = "pcC0nT1";
    const tarvo::PushLoginInfo login = pushtest::addKnownDevice(service, "1000061", app, resource);
    const tarvo_app_info a{view(app.m_appVersion), view(app.m_packageName), view(app.m_appId),
                           view(app.m_appToken),   view(app.m_deviceId),    view(app.m_model)};
    const tarvo_login_info l{view(login.m_userId), view(login.m_token), view(login.m_security),
                             view(resource)};

    RecordingHandler handler;
    tarvo_callbacks table = {};
    table.struct_size = sizeof table;
    table.user = &handler;
    table.on_connection_changed = [](void* user, int connected, int result, const tarvo_error* e) {
        static_cast<RecordingHandler*>(user)->onConnectionChanged(
            connected, result, tarvo::PushError{e->code, std::string(e->message.data, e->message.length)});
    };
    tarvo_client* client = tarvo_client_create();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(tarvo_client_set_callbacks(client, &table), TARVO_SUCCESS);

    tarvo_connection_state state = stateOf(client);
    EXPECT_EQ(state.state, TARVO_STATE_IDLE);
    EXPECT_EQ(state.next_attempt_ms, -1);
    EXPECT_STREQ(state.last_loss, "");
    // A caller's struct that is too small is refused; so are null arguments.
    tarvo_connection_state small = {};
    small.struct_size = sizeof small - 1;
    EXPECT_EQ(tarvo_client_state(client, &small), TARVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tarvo_client_state(client, nullptr), TARVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tarvo_client_state(nullptr, &state), TARVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tarvo_client_reconnect_now(nullptr), TARVO_ERROR_INVALID_ARGUMENT);

    ASSERT_EQ(tarvo_client_login(client, &a, &l, nullptr), TARVO_SUCCESS);
    ASSERT_EQ(handler.waitFor("connection", 1).a, 1);
    EXPECT_EQ(stateOf(client).state, TARVO_STATE_ONLINE);

    // An early kick: the next login would wait ten long steps.
    ASSERT_TRUE(service.push().trigger(login.m_userId, emulator::Fault::Conflict));
    ASSERT_EQ(handler.waitFor("connection", 2).a, 0);
    state = stateOf(client);
    EXPECT_EQ(state.state, TARVO_STATE_WAITING);
    EXPECT_EQ(state.next_attempt_ms, 10 * 5000);
    EXPECT_STREQ(state.last_loss, "stream error (conflict)");
    ASSERT_EQ(tarvo_client_login(client, &a, &l, nullptr), TARVO_SUCCESS);
    ASSERT_EQ(tarvo_client_reconnect_now(client), TARVO_SUCCESS);
    EXPECT_EQ(handler.waitFor("connection", 3, std::chrono::seconds(25)).a, 1);

    ASSERT_EQ(tarvo_client_set_callbacks(client, nullptr), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_client_destroy(client), TARVO_SUCCESS);
}

TEST(CControl, JitterSettingKeepsItsRange) {
    tarvo_settings* settings = tarvo_settings_create();
    ASSERT_NE(settings, nullptr);
    int64_t value = -1;
    EXPECT_EQ(tarvo_settings_get_integer(settings, "reconnect_jitter_percent", &value), TARVO_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(tarvo_settings_set_integer(settings, "reconnect_jitter_percent", 20), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_settings_set_integer(settings, "reconnect_jitter_percent", 101),
              TARVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tarvo_settings_set_integer(settings, "reconnect_jitter_percent", -1),
              TARVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tarvo_settings_get_integer(settings, "reconnect_jitter_percent", &value), TARVO_SUCCESS);
    EXPECT_EQ(value, 20);
    tarvo_settings_destroy(settings);
}

}  // namespace

// The C host loop and counters: a callback queued behind the descriptor runs
// inside tarvo_client_dispatch on this thread; the stats struct is filled and
// a short one refused; the loss reasons have their names.
TEST(CControl, HostLoopDispatchAndStats) {
    LocalService service;
    struct Seen {
        int registered = 0;
        std::thread::id thread;
    } seen;
    tarvo_callbacks table = {};
    table.struct_size = sizeof table;
    table.user = &seen;
    table.on_register_device = [](void* user, int, const tarvo_error*, const tarvo_login_info*) {
        auto* s = static_cast<Seen*>(user);
        ++s->registered;
        s->thread = std::this_thread::get_id();
    };
    tarvo_client* client = tarvo_client_create();
    ASSERT_NE(client, nullptr);
    int fd = -1;
    EXPECT_EQ(tarvo_client_use_host_loop(nullptr, &fd), TARVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tarvo_client_dispatch(client, 8), 0);
    ASSERT_EQ(tarvo_client_use_host_loop(client, &fd), TARVO_SUCCESS);
    ASSERT_GE(fd, 0);
    int again = -1;
    ASSERT_EQ(tarvo_client_use_host_loop(client, &again), TARVO_SUCCESS);
    EXPECT_EQ(again, fd);
    ASSERT_EQ(tarvo_client_set_callbacks(client, &table), TARVO_SUCCESS);
    const tarvo::PushAppInfo app = LocalService::app("c-host-loop");
    const tarvo_app_info a{view(app.m_appVersion), view(app.m_packageName), view(app.m_appId),
                           view(app.m_appToken),   view(app.m_deviceId),    view(app.m_model)};
    ASSERT_EQ(tarvo_client_register_device(client, &a), TARVO_SUCCESS);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(testsupport::kPatience.count() * 1000)), 1);
    EXPECT_EQ(seen.registered, 0);
    EXPECT_EQ(tarvo_client_dispatch(client, 8), 1);
    EXPECT_EQ(seen.registered, 1);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());

    tarvo_stats stats;
    std::memset(&stats, 0x5a, sizeof stats);
    stats.struct_size = sizeof stats - 1;
    EXPECT_EQ(tarvo_client_stats(client, &stats), TARVO_ERROR_INVALID_ARGUMENT);
    stats.struct_size = sizeof stats;
    ASSERT_EQ(tarvo_client_stats(client, &stats), TARVO_SUCCESS);
    EXPECT_EQ(stats.attempts, 0u);
    EXPECT_EQ(stats.last_ping_round_trip_us, -1);
    for (std::uint64_t loss : stats.losses) EXPECT_EQ(loss, 0u);
    EXPECT_STREQ(tarvo_loss_reason_name(TARVO_LOSS_KICK), "kick");
    EXPECT_EQ(tarvo_loss_reason_name(TARVO_LOSS_REASON_COUNT), nullptr);
    EXPECT_EQ(tarvo_client_destroy(client), TARVO_SUCCESS);
}
