// Test support for the C interface: a callback table that records into a
// RecordingHandler, the test records as C views, and a logged-in session.
#ifndef TARVO_TESTS_API_C_SESSION_H
#define TARVO_TESTS_API_C_SESSION_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/local_service.h"
#include "tarvo/push_c.h"

namespace capitest {

using testsupport::Event;
using testsupport::LocalService;
using testsupport::RecordingHandler;

inline std::string text(const tarvo_string& s) { return std::string(s.data, s.length); }
inline std::string text(const tarvo_string* s) { return text(*s); }
inline tarvo::PushError error(const tarvo_error* e) { return tarvo::PushError{e->code, text(e->message)}; }
inline RecordingHandler& to(void* user) { return *static_cast<RecordingHandler*>(user); }

// A table that records every C callback, converted back to the C++ records,
// in a RecordingHandler (the `user` of the table).
inline tarvo_callbacks recordingTable(RecordingHandler* handler) {
    tarvo_callbacks t = {};
    t.struct_size = sizeof t;
    t.user = handler;
    t.on_register_device = [](void* u, int r, const tarvo_error* e, const tarvo_login_info* l) {
        tarvo::PushLoginInfo login;
        login.m_userId = text(l->user_id);
        login.m_token = text(l->token);
        login.m_security = text(l->security);
        login.m_resource = text(l->resource);
        to(u).onRegisterDevice(r, error(e), login);
    };
    t.on_connection_changed = [](void* u, int c, int r, const tarvo_error* e) {
        to(u).onConnectionChanged(c, r, error(e));
    };
    t.on_register_app = [](void* u, int r, const tarvo_error* e, const tarvo_reg_info* g) {
        tarvo::PushRegInfo reg;
        reg.m_regId = text(g->reg_id);
        reg.m_regSecret = text(g->reg_secret);
        to(u).onRegisterApp(r, error(e), reg);
    };
    t.on_unregister_app = [](void* u, int r, const tarvo_error* e) { to(u).onUnregisterApp(r, error(e)); };
    t.on_message = [](void* u, const tarvo_message* m) {
        tarvo::TarvoMessage message;
        message.m_messageType = m->message_type;
        message.m_messageId = text(m->message_id);
        message.m_alias = text(m->alias);
        message.m_topic = text(m->topic);
        message.m_category = text(m->category);
        message.m_payload = text(m->payload);
        message.m_notifyId = m->notify_id;
        message.m_notifyType = m->notify_type;
        message.m_passThrough = m->pass_through;
        to(u).onMessage(message);
    };
    t.on_subscribe = [](void* u, int r, const tarvo_error* e, const tarvo_string* s) {
        to(u).onSubscribe(r, error(e), text(s));
    };
    t.on_unsubscribe = [](void* u, int r, const tarvo_error* e, const tarvo_string* s) {
        to(u).onUnsubscribe(r, error(e), text(s));
    };
    t.on_set_alias = [](void* u, int r, const tarvo_error* e, const tarvo_string* s) {
        to(u).onSetAlias(r, error(e), text(s));
    };
    t.on_unset_alias = [](void* u, int r, const tarvo_error* e, const tarvo_string* s) {
        to(u).onUnsetAlias(r, error(e), text(s));
    };
    return t;
}

// The test application of LocalService::app() as C views (valid while `app` lives).
inline tarvo_app_info cApp(const tarvo::PushAppInfo& app) {
    auto v = [](const std::string& s) { return tarvo_string{s.data(), s.size()}; };
    return tarvo_app_info{v(app.m_appVersion), v(app.m_packageName), v(app.m_appId),
                          v(app.m_appToken),   v(app.m_deviceId),    v(app.m_model)};
}

inline tarvo_login_info cLogin(const tarvo::PushLoginInfo& l) {
    auto v = [](const std::string& s) { return tarvo_string{s.data(), s.size()}; };
    return tarvo_login_info{v(l.m_userId), v(l.m_token), v(l.m_security), v(l.m_resource)};
}

inline std::vector<std::string> strings(tarvo_string_list* list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list->count; ++i) {
        EXPECT_EQ(list->items[i].data[list->items[i].length], '\0');
        out.push_back(text(list->items[i]));
    }
    tarvo_free(list);
    return out;
}

inline std::vector<std::string> topicsOf(tarvo_client* client) {
    tarvo_string_list* list = nullptr;
    EXPECT_EQ(tarvo_client_topics(client, &list), TARVO_SUCCESS);
    return strings(list);
}

inline std::vector<std::string> aliasesOf(tarvo_client* client) {
    tarvo_string_list* list = nullptr;
    EXPECT_EQ(tarvo_client_aliases(client, &list), TARVO_SUCCESS);
    return strings(list);
}

// A client with a recording table, registered and logged in to `service`.
struct Session {
    explicit Session(const std::string& deviceId)
        : app(LocalService::app(deviceId)), client(tarvo_client_create()) {
        table = recordingTable(&handler);
        tarvo_client_set_callbacks(client, &table);
    }
    ~Session() { tarvo_client_destroy(client); }

    // Registers, logs in and registers the application; the user id.
    std::string enter() {
        const tarvo_app_info a = cApp(app);
        EXPECT_EQ(tarvo_client_register_device(client, &a), TARVO_SUCCESS);
        const Event registered = handler.waitFor("registerDevice");
        EXPECT_EQ(registered.a, TARVO_SUCCESS) << registered.text;
        login = registered.login;
        const tarvo_login_info l = cLogin(login);
        EXPECT_EQ(tarvo_client_login(client, &a, &l, nullptr), TARVO_SUCCESS);
        EXPECT_EQ(handler.waitFor("connection").a, 1);
        EXPECT_EQ(tarvo_client_is_connected(client), 1);
        EXPECT_EQ(tarvo_client_register_app(client), TARVO_SUCCESS);
        EXPECT_EQ(handler.waitFor("registerApp").a, TARVO_SUCCESS);
        return login.m_userId;
    }

    tarvo::PushAppInfo app;
    tarvo::PushLoginInfo login;
    RecordingHandler handler;
    tarvo_callbacks table;
    tarvo_client* client;
};

}  // namespace capitest

#endif  // TARVO_TESTS_API_C_SESSION_H
