// The C interface against the local push service: the whole road through the
// C functions, the refusals of bad arguments, settings by field name, the
// callbacks' threading rules and a client destroyed while messages arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/c_session.h"
#include "support/local_service.h"
#include "tarvo/push_c.h"

namespace {

using namespace capitest;

TEST(CApi, WholeRoad) {
    LocalService service;
    Session s("c-device-1");
    const std::string user = s.enter();

    // One call takes several topics separated by a comma: "news,sport" shows up below as the two
    // entries "news" and "sport".
    EXPECT_EQ(tarvo_client_subscribe(s.client, tarvo_str("news,sport"), tarvo_str("")), TARVO_SUCCESS);
    // A null C string is accepted as an empty category. It differs from a null pointer with a
    // nonzero length, which is refused.
    EXPECT_EQ(tarvo_client_set_alias(s.client, tarvo_str("alice"), tarvo_str(nullptr)), TARVO_SUCCESS);
    EXPECT_EQ(s.handler.waitFor("subscribe").a, TARVO_SUCCESS);
    EXPECT_EQ(s.handler.waitFor("setAlias").text, "alice");
    // The lists are read after both results have arrived, because they change when a result is
    // applied and not when the request is made.
    EXPECT_EQ(topicsOf(s.client), (std::vector<std::string>{"news", "sport"}));
    EXPECT_EQ(aliasesOf(s.client), (std::vector<std::string>{"alice"}));

    auto& push = service.push();
    push.sendMessage(emulator::DeliveryTarget::user(user), "direct", "cat", 2, 1);
    // The event count goes on through the test: this is message 1, the topic message is 2 and the
    // alias message is 3. An extra message sent in between would shift the later waits.
    const Event direct = s.handler.waitFor("message");
    EXPECT_EQ(direct.text, "direct");
    EXPECT_EQ(direct.message.m_messageType, 0);
    EXPECT_EQ(direct.message.m_category, "cat");
    EXPECT_EQ(direct.message.m_notifyType, 2);
    EXPECT_EQ(direct.message.m_passThrough, 1);
    push.sendMessage(emulator::DeliveryTarget::topic("news"), "topic");
    EXPECT_EQ(s.handler.waitFor("message", 2).message.m_topic, "news");
    push.sendMessage(emulator::DeliveryTarget::alias("alice"), "alias");
    EXPECT_EQ(s.handler.waitFor("message", 3).message.m_alias, "alice");
    // An acknowledgement reaches the service separately from the callback, so the third message
    // may be recorded here before its acknowledgement is there. Hence a wait and not a direct
    // check; the three are the direct, topic and alias messages.
    EXPECT_TRUE(push.waitFor([&] {
        auto device = push.device(user);
        return device && device->acked.size() == 3;
    }));

    // The three requests go out without waiting in between. Their events have different names, so
    // the waits below do not depend on the order of the results.
    EXPECT_EQ(tarvo_client_unsubscribe(s.client, tarvo_str("news"), tarvo_str("")), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_client_unset_alias(s.client, tarvo_str("alice"), tarvo_str("")), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_client_unregister_app(s.client), TARVO_SUCCESS);
    EXPECT_EQ(s.handler.waitFor("unsubscribe").a, TARVO_SUCCESS);
    EXPECT_EQ(s.handler.waitFor("unsetAlias").a, TARVO_SUCCESS);
    EXPECT_EQ(s.handler.waitFor("unregisterApp").a, TARVO_SUCCESS);
    EXPECT_EQ(topicsOf(s.client), (std::vector<std::string>{"sport"}));
    EXPECT_TRUE(aliasesOf(s.client).empty());

    EXPECT_EQ(tarvo_client_logout(s.client), TARVO_SUCCESS);
    // Event 1 was the successful login in enter(), so the logout is event 2.
    const Event lost = s.handler.waitFor("connection", 2);
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, TARVO_DISCONNECTED);
}

TEST(CApi, BadArgumentsAreRefusedWithoutEffect) {
    tarvo_client* client = tarvo_client_create();
    ASSERT_NE(client, nullptr);
    // A null pointer that claims three bytes: there is nothing to read, so a call has to refuse it
    // before it uses the text.
    const tarvo_string broken{nullptr, 3};
    tarvo_app_info app = {};
    app.app_id = broken;
    const tarvo_login_info login = {};
    tarvo_string_list* list = nullptr;
    // The calls run here, in the order written, while the array is being initialised. The loop
    // below merely compares the stored results, so the state checks after it see the effect of the
    // whole series.
    const struct {
        const char* what;
        int result;
    } cases[] = {
        {"null client", tarvo_client_logout(nullptr)},
        {"null client query", tarvo_client_is_connected(nullptr)},
        {"null client callbacks", tarvo_client_set_callbacks(nullptr, nullptr)},
        {"null list", tarvo_client_topics(client, nullptr)},
        {"null client list", tarvo_client_aliases(nullptr, &list)},
        {"null app", tarvo_client_register_device(client, nullptr)},
        {"broken app text", tarvo_client_register_device(client, &app)},
        {"null login", tarvo_client_login(client, &app, nullptr, nullptr)},
        {"broken login app", tarvo_client_login(client, &app, &login, nullptr)},
        {"broken topic", tarvo_client_subscribe(client, broken, tarvo_str(""))},
        {"broken category", tarvo_client_set_alias(client, tarvo_str("a"), broken)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, TARVO_ERROR_INVALID_ARGUMENT) << c.what;
    // The list was passed along with a null client, and a refused call has to leave the output
    // pointer as it was.
    EXPECT_EQ(list, nullptr);
    // The query has three kinds of answer: 1 for connected, 0 for a valid client without a
    // connection, and an error code, as for the null client above.
    EXPECT_EQ(tarvo_client_is_connected(client), 0);
    EXPECT_EQ(tarvo_client_destroy(client), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_client_destroy(nullptr), TARVO_SUCCESS);
}

TEST(CApi, ResultNamesCoverTheScale) {
    // 4, 5 and 12 have no constant in this table. They check that a value without a name still
    // yields a readable string.
    const struct {
        int value;
        const char* name;
    } cases[] = {
        {TARVO_SUCCESS, "Success"},
        {TARVO_CANCELLED, "Cancelled"},
        {TARVO_AUTH_FAILED, "AuthFailed"},
        {TARVO_REGISTRATION_EXPIRED, "RegistrationExpired"},
        {4, "Unknown"},
        {5, "Unknown"},
        {TARVO_NETWORK_ERROR, "NetworkError"},
        {TARVO_TIMEOUT, "Timeout"},
        {TARVO_HTTP_ERROR, "HttpError"},
        {TARVO_DISCONNECTED, "Disconnected"},
        {TARVO_BAD_RESPONSE, "BadResponse"},
        {TARVO_SERVER_ERROR, "ServerError"},
        {TARVO_ERROR_INVALID_ARGUMENT, "InvalidArgument"},
        {TARVO_ERROR_OUT_OF_MEMORY, "OutOfMemory"},
        {TARVO_ERROR_INTERNAL, "InternalError"},
        {TARVO_ERROR_IN_CALLBACK, "CalledFromCallback"},
        {12, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(tarvo_result_name(c.value), c.name) << c.value;
    EXPECT_STREQ(tarvo_version(), tarvo::version());
}

TEST(CApi, SettingsByFieldName) {
    tarvo_settings* settings = tarvo_settings_create();
    ASSERT_NE(settings, nullptr);
    // Every field reads back as the C++ default, and the enumeration has
    // each of the record's 32 fields once.
    const tarvo::PushSettings defaults;
    std::vector<std::string> names;
    int type = 0;
    for (std::size_t i = 0; const char* name = tarvo_settings_field(i, &type); ++i) {
        names.push_back(name);
        if (type == TARVO_SETTING_TEXT) {
            char* value = nullptr;
            size_t length = 99;
            ASSERT_EQ(tarvo_settings_get_text(settings, name, &value, &length), TARVO_SUCCESS) << name;
            EXPECT_EQ(std::strlen(value), length);
            tarvo_free(value);
        } else {
            ASSERT_EQ(type, TARVO_SETTING_INTEGER);
            int64_t value = 0;
            ASSERT_EQ(tarvo_settings_get_integer(settings, name, &value), TARVO_SUCCESS) << name;
        }
    }
    EXPECT_EQ(names.size(), 33u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

    int64_t unit = 0;
    EXPECT_EQ(tarvo_settings_get_integer(settings, "reconnect_unit_ms", &unit), TARVO_SUCCESS);
    EXPECT_EQ(unit, defaults.m_reconnectUnitMs);
    EXPECT_EQ(tarvo_settings_set_text(settings, "registration_host", tarvo_str("127.0.0.1:1")),
              TARVO_SUCCESS);
    EXPECT_EQ(tarvo_settings_set_integer(settings, "registration_attempts", 5), TARVO_SUCCESS);
    EXPECT_EQ(tarvo_settings_set_integer(settings, "login_timeout_ms", int64_t(1) << 40), TARVO_SUCCESS);

    const struct {
        const char* what;
        int result;
    } refused[] = {
        {"unknown name", tarvo_settings_set_text(settings, "no_such_field", tarvo_str("x"))},
        {"null name", tarvo_settings_set_integer(settings, nullptr, 1)},
        {"text as integer", tarvo_settings_set_integer(settings, "channel", 1)},
        {"integer as text", tarvo_settings_set_text(settings, "keep_alive_ms", tarvo_str("1"))},
        {"32-bit overflow", tarvo_settings_set_integer(settings, "reconnect_max_delay", int64_t(1) << 31)},
        {"broken text", tarvo_settings_set_text(settings, "channel", tarvo_string{nullptr, 1})},
        {"null settings", tarvo_settings_apply(nullptr)},
    };
    for (const auto& c : refused) EXPECT_EQ(c.result, TARVO_ERROR_INVALID_ARGUMENT) << c.what;

    ASSERT_EQ(tarvo_settings_apply(settings), TARVO_SUCCESS);
    const tarvo::PushSettings applied = tarvo::pushSettings();
    EXPECT_EQ(applied.m_registrationHost, "127.0.0.1:1");
    EXPECT_EQ(applied.m_registrationAttempts, 5);
    EXPECT_EQ(applied.m_loginTimeoutMs, int64_t(1) << 40);
    EXPECT_EQ(applied.m_reconnectMaxDelay, defaults.m_reconnectMaxDelay);

    EXPECT_EQ(tarvo_settings_reset(settings), TARVO_SUCCESS);
    ASSERT_EQ(tarvo_settings_apply(settings), TARVO_SUCCESS);
    EXPECT_EQ(tarvo::pushSettings().m_registrationHost, defaults.m_registrationHost);
    tarvo_settings_destroy(settings);
}

// The lists are read on a host thread while the I/O thread applies results
// (the thread sanitizer build sees any unguarded access).
TEST(CApi, ConcurrentListReadsWhileResultsArrive) {
    // Declared before the session and therefore destroyed after it, so the service is still there
    // while the client shuts down.
    LocalService service;
    Session s("c-device-lists");
    s.enter();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            const std::vector<std::string> topics = topicsOf(s.client);
            const std::vector<std::string> aliases = aliasesOf(s.client);
            // At most one entry, because each round waits for its removals before the next round
            // adds a name. Without those waits two names could be present at once.
            EXPECT_LE(topics.size(), 1u);
            EXPECT_LE(aliases.size(), 1u);
            ++reads;
        }
    });
    for (int i = 1; i <= 10; ++i) {
        const std::string name = "n" + std::to_string(i);
        tarvo_client_subscribe(s.client, tarvo_str(name.c_str()), tarvo_str(""));
        tarvo_client_set_alias(s.client, tarvo_str(name.c_str()), tarvo_str(""));
        // Each round causes one event of each kind, so the i-th event belongs to round i: in round
        // 3 the third `subscribe` must carry "n3".
        EXPECT_EQ(s.handler.waitFor("subscribe", i).text, name);
        EXPECT_EQ(s.handler.waitFor("setAlias", i).text, name);
        tarvo_client_unsubscribe(s.client, tarvo_str(name.c_str()), tarvo_str(""));
        tarvo_client_unset_alias(s.client, tarvo_str(name.c_str()), tarvo_str(""));
        EXPECT_EQ(s.handler.waitFor("unsubscribe", i).text, name);
        EXPECT_EQ(s.handler.waitFor("unsetAlias", i).text, name);
    }
    // The first read counted from here may have begun before the last result. Waiting for two
    // makes sure that at least one complete read took place after it.
    const int before = reads;
    while (reads < before + 2) std::this_thread::yield();
    stop = true;
    // The reader uses `s` and the local atomics, so it has to end before they go out of scope.
    reader.join();
    EXPECT_TRUE(topicsOf(s.client).empty());
    EXPECT_TRUE(aliasesOf(s.client).empty());
}

// Calls made from inside a callback of the client itself.
struct InsideCallback {
    tarvo_client* client = nullptr;
    // The answers are atomic because the callback may store them on a library thread while the
    // test reads them on its own. The -9 below is not an answer the test expects, so a query that
    // never ran would show.
    std::atomic<int> destroyResult{1};
    std::atomic<int> replaceResult{1};
    std::atomic<int> isConnected{-9};
    RecordingHandler done;
};

TEST(CApi, DestroyAndReplaceFromOwnCallbackAreRefused) {
    LocalService service;
    InsideCallback inside;
    inside.client = tarvo_client_create();
    tarvo_callbacks table = {};
    table.struct_size = sizeof table;
    table.user = &inside;
    table.on_register_device = [](void* u, int r, const tarvo_error* e, const tarvo_login_info*) {
        auto& in = *static_cast<InsideCallback*>(u);
        in.destroyResult = tarvo_client_destroy(in.client);
        in.replaceResult = tarvo_client_set_callbacks(in.client, nullptr);
        in.isConnected = tarvo_client_is_connected(in.client);
        in.done.onRegisterDevice(r, error(e), tarvo::PushLoginInfo());
    };
    ASSERT_EQ(tarvo_client_set_callbacks(inside.client, &table), TARVO_SUCCESS);
    const tarvo::PushAppInfo app = LocalService::app("c-device-inside");
    const tarvo_app_info a = cApp(app);
    ASSERT_EQ(tarvo_client_register_device(inside.client, &a), TARVO_SUCCESS);
    ASSERT_EQ(inside.done.waitFor("registerDevice").a, TARVO_SUCCESS);
    EXPECT_EQ(inside.destroyResult, TARVO_ERROR_IN_CALLBACK);
    EXPECT_EQ(inside.replaceResult, TARVO_ERROR_IN_CALLBACK);
    EXPECT_EQ(inside.isConnected, 0);
    EXPECT_EQ(tarvo_client_destroy(inside.client), TARVO_SUCCESS);
}

// One line per call into a vector the test owns; the sink may be called from
// several library threads at once.
std::mutex s_linesMutex;
// `context` is the vector given at installation. The line is copied by its length, so the vector
// does not depend on the library's buffer.
void collectLine(const char* line, size_t length, void* context) {
    std::lock_guard<std::mutex> lock(s_linesMutex);
    static_cast<std::vector<std::string>*>(context)->emplace_back(line, length);
}

TEST(CApi, ThrowingCallbackIsReportedToTheSinkAndTheSessionGoesOn) {
    LocalService service;
    static std::vector<std::string> lines;  // the sink stays installed past the test
    ASSERT_EQ(tarvo_set_diagnostic_sink(&collectLine, &lines), TARVO_SUCCESS);
    Session s("c-device-throw");
    const std::string user = s.enter();
    s.table.on_message = [](void* u, const tarvo_message* m) {
        // Recorded before the throw, so the failing call counts as an event too. The record is
        // empty because the test needs the count and not the content.
        to(u).onMessage(tarvo::TarvoMessage());
        if (text(m->payload) == "throw") throw std::runtime_error("host failure");
    };
    // The changed table is installed again, on a client that is already connected.
    ASSERT_EQ(tarvo_client_set_callbacks(s.client, &s.table), TARVO_SUCCESS);
    service.push().sendMessage(emulator::DeliveryTarget::user(user), "throw");
    ASSERT_EQ(s.handler.waitFor("message").name, "message");
    service.push().sendMessage(emulator::DeliveryTarget::user(user), "after");
    // The second message shows that the exception did not end the delivery. Waiting for it also
    // gives the first callback time to throw after it has recorded its event.
    ASSERT_EQ(s.handler.waitFor("message", 2).name, "message");
    EXPECT_EQ(tarvo_client_is_connected(s.client), 1);
    ASSERT_EQ(tarvo_set_diagnostic_sink(nullptr, nullptr), TARVO_SUCCESS);
    bool reported = false;
    std::lock_guard<std::mutex> lock(s_linesMutex);
    // One matching line is enough, as the sink may have collected other lines as well.
    for (const std::string& line : lines) reported |= line.find("host failure") != std::string::npos;
    EXPECT_TRUE(reported);
}

// The recorder is deleted right after destroy returns: a later callback into
// it would be a use after free (found by the sanitizer build). A second
// client's message, sent after the destroy, marks the moment by which a late
// callback of the first would have arrived.
TEST(CApi, ConcurrentDestroyWhileMessagesArriveEndsCallbacks) {
    LocalService service;
    // Held by pointer so that the session and its recorder can be deleted in the middle of the
    // test, while the service and the second client go on.
    auto first = std::make_unique<Session>("c-device-busy");
    Session second("c-device-witness");
    // A copy of the id, because the sender thread still uses it after the first session has been
    // deleted.
    const std::string firstUser = first->enter();
    second.enter();
    ASSERT_EQ(tarvo_client_subscribe(first->client, tarvo_str("flood"), tarvo_str("")), TARVO_SUCCESS);
    ASSERT_EQ(first->handler.waitFor("subscribe").a, TARVO_SUCCESS);

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; !stop && i < 2000; ++i)
            service.push().sendMessage(emulator::DeliveryTarget::user(firstUser), "m" + std::to_string(i));
    });
    // With five messages delivered and the sender still at work, the destroy below meets a running
    // stream and not an idle client.
    ASSERT_EQ(first->handler.waitFor("message", 5).name, "message");
    tarvo_client* client = first->client;
    // Cleared so that the session's destructor passes null and does not destroy the same client a
    // second time.
    first->client = nullptr;
    EXPECT_EQ(tarvo_client_destroy(client), TARVO_SUCCESS);
    first.reset();
    // Set after the recorder is gone, so that messages for the first user can still be sent during
    // and just after the destroy.
    stop = true;
    sender.join();

    // The sender has been joined, so this message is sent after the whole flood. It is the second
    // client's first message, as the others went to the first user.
    service.push().sendMessage(emulator::DeliveryTarget::user(second.login.m_userId), "witness");
    EXPECT_EQ(second.handler.waitFor("message").text, "witness");
}

}  // namespace
