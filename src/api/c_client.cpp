// The C client handle: a PushClient driven through the C functions, and the
// PushHandler that hands every callback on to the host's C callback table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api/c_bridge.h"
#include "push/push_impl.h"
#include "tarvo/push.h"
#include "tarvo/push_c.h"
#include "util/thread_annotations.h"

using tarvo::Mutex;
using tarvo::MutexLock;
using tarvo::capi::guard;
using tarvo::capi::InvalidArgument;
using tarvo::capi::required;
using tarvo::capi::toStd;
using tarvo::capi::view;

// The handle is the client's one handler for its whole life. The host's table
// is copied under m_mutex and called without it; replacing the table calls
// setHandler, which waits for the callbacks in flight (the immediate
// onRegisterApp included), so the old table is never called after
// tarvo_client_set_callbacks returns.
//
// Those waits are made only when they cannot close a cycle: s_graphMutex
// guards which threads are inside callbacks of which handle (m_inside) and
// which handle each waiting thread waits for. A wait that would, through
// waiting threads, wait for a callback running on the calling thread (its own
// client, or two clients on two I/O threads ending each other) is refused
// with TARVO_ERROR_IN_CALLBACK. Every wait passes the check under the mutex
// before it is recorded, so of two waits that would meet, the later sees the
// earlier.
//
// The alias and topic lists of a PushClient change on the I/O thread without
// a lock, so reading them from a host thread races. The handle copies them
// inside the result callbacks (on the I/O thread, where they are stable) and
// hands out those copies under m_mutex.
struct tarvo_client final : public tarvo::PushHandler {
    explicit tarvo_client(tarvo::PushClient* push) : m_push(push), m_table() { m_push->setHandler(this); }

    void setTable(const tarvo_callbacks& table) {
        {
            MutexLock lock(m_mutex);
            m_table = table;
        }
        m_push->setHandler(this);
    }

    // Runs `wait`, which waits for the callbacks of `target` running on other
    // threads, unless that would wait for a callback running on this thread;
    // false then, without running it.
    template <class Wait>
    static bool waitUnlessCycle(tarvo_client* target, Wait wait) {
        {
            MutexLock lock(s_graphMutex);
            if (reaches(target, &s_thread)) return false;
            s_thread.m_waitsFor = target;
        }
        struct Done {
            ~Done() {
                MutexLock lock(s_graphMutex);
                s_thread.m_waitsFor = nullptr;
            }
        } done;
        wait();
        return true;
    }

    std::vector<std::string> topics() { return copyOf(&tarvo_client::m_topics); }
    std::vector<std::string> aliases() { return copyOf(&tarvo_client::m_aliases); }

    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override {
        const tarvo_error e = toC(error);
        const tarvo_login_info login{view(info.m_userId), view(info.m_token), view(info.m_security),
                                     view(info.m_resource)};
        dispatch([&](const tarvo_callbacks& t) {
            if (t.on_register_device) t.on_register_device(t.user, result, &e, &login);
        });
    }
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        const tarvo_error e = toC(error);
        dispatch([&](const tarvo_callbacks& t) {
            if (t.on_connection_changed) t.on_connection_changed(t.user, connected, result, &e);
        });
    }
    void onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& info) override {
        const tarvo_error e = toC(error);
        const tarvo_reg_info reg{view(info.m_regId), view(info.m_regSecret)};
        dispatch([&](const tarvo_callbacks& t) {
            if (t.on_register_app) t.on_register_app(t.user, result, &e, &reg);
        });
    }
    void onUnregisterApp(int result, const tarvo::PushError& error) override {
        const tarvo_error e = toC(error);
        dispatch([&](const tarvo_callbacks& t) {
            if (t.on_unregister_app) t.on_unregister_app(t.user, result, &e);
        });
    }
    void onMessage(const tarvo::TarvoMessage& m) override {
        const tarvo_message message{m.m_messageType, view(m.m_messageId), view(m.m_alias),
                                    view(m.m_topic), view(m.m_category),  view(m.m_payload),
                                    m.m_notifyId,    m.m_notifyType,      m.m_passThrough};
        dispatch([&](const tarvo_callbacks& t) {
            if (t.on_message) t.on_message(t.user, &message);
        });
    }
    void onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        mirror(&tarvo_client::m_topics, m_push->topics());
        textResult(&tarvo_callbacks::on_subscribe, result, error, topic);
    }
    void onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        mirror(&tarvo_client::m_topics, m_push->topics());
        textResult(&tarvo_callbacks::on_unsubscribe, result, error, topic);
    }
    void onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        mirror(&tarvo_client::m_aliases, m_push->aliases());
        textResult(&tarvo_callbacks::on_set_alias, result, error, alias);
    }
    void onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        mirror(&tarvo_client::m_aliases, m_push->aliases());
        textResult(&tarvo_callbacks::on_unset_alias, result, error, alias);
    }

    tarvo::PushClient* m_push;

private:
    // The four callbacks that report a topic or an alias share one type.
    using TextCallback = decltype(tarvo_callbacks::on_subscribe);

    std::vector<std::string> copyOf(std::vector<std::string> tarvo_client::*member) {
        MutexLock lock(m_mutex);
        return this->*member;
    }

    static tarvo_error toC(const tarvo::PushError& error) {
        return tarvo_error{error.m_code, view(error.m_message)};
    }

    void textResult(TextCallback tarvo_callbacks::*slot, int result, const tarvo::PushError& error,
                    const std::string& text) {
        const tarvo_error e = toC(error);
        const tarvo_string s = view(text);
        dispatch([&](const tarvo_callbacks& t) {
            if (t.*slot) (t.*slot)(t.user, result, &e, &s);
        });
    }

    void mirror(std::vector<std::string> tarvo_client::*member, const std::vector<std::string>& current) {
        std::vector<std::string> copy(current);
        MutexLock lock(m_mutex);
        (this->*member).swap(copy);
    }

    // A thread as the wait graph sees it: the handle it waits for, if any.
    // The callbacks it is inside are recorded in the handles (m_inside).
    struct CallbackThread {
        const tarvo_client* m_waitsFor GUARDED_BY(tarvo_client::s_graphMutex) = nullptr;
    };

    // True when `self` is inside a callback of `target`, or a thread inside
    // one waits, directly or through other waiting threads, for a handle
    // whose callback `self` is inside. Under s_graphMutex; the recorded waits
    // never form a cycle, so the walk ends.
    static bool reaches(const tarvo_client* target, const CallbackThread* self) REQUIRES(s_graphMutex) {
        for (const CallbackThread* thread : target->m_inside) {
            if (thread == self) return true;
            if (thread->m_waitsFor && reaches(thread->m_waitsFor, self)) return true;
        }
        return false;
    }

    // Calls the host with a copy of the table, with the thread recorded as
    // inside a callback of this client for the duration.
    template <class Call>
    void dispatch(Call call) {
        tarvo_callbacks table;
        {
            MutexLock lock(m_mutex);
            table = m_table;
        }
        struct Inside {
            explicit Inside(tarvo_client* self) : m_self(self) {
                MutexLock lock(s_graphMutex);
                self->m_inside.push_back(&s_thread);
            }
            ~Inside() {
                MutexLock lock(s_graphMutex);
                std::vector<const CallbackThread*>& threads = m_self->m_inside;
                threads.erase(std::find(threads.rbegin(), threads.rend(), &s_thread).base() - 1);
            }
            tarvo_client* m_self;
        } inside(this);
        call(table);
    }

    static Mutex s_graphMutex;
    static thread_local CallbackThread s_thread;

    std::vector<const CallbackThread*> m_inside GUARDED_BY(s_graphMutex);
    Mutex m_mutex;
    tarvo_callbacks m_table GUARDED_BY(m_mutex);
    std::vector<std::string> m_topics GUARDED_BY(m_mutex);
    std::vector<std::string> m_aliases GUARDED_BY(m_mutex);
};

Mutex tarvo_client::s_graphMutex;
thread_local tarvo_client::CallbackThread tarvo_client::s_thread;

namespace {

// One block holding the list, its items and their NUL-terminated texts, so
// that a single tarvo_free releases it.
tarvo_string_list* copyList(const std::vector<std::string>& texts) {
    std::size_t bytes = sizeof(tarvo_string_list) + texts.size() * sizeof(tarvo_string);
    for (const std::string& text : texts) bytes += text.size() + 1;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) throw std::bad_alloc();
    auto* list = reinterpret_cast<tarvo_string_list*>(block);
    list->count = texts.size();
    list->items = reinterpret_cast<tarvo_string*>(block + sizeof(tarvo_string_list));
    char* cursor = reinterpret_cast<char*>(list->items + texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::memcpy(cursor, texts[i].c_str(), texts[i].size() + 1);
        list->items[i] = tarvo_string{cursor, texts[i].size()};
        cursor += texts[i].size() + 1;
    }
    return list;
}

tarvo::PushAppInfo toStd(const tarvo_app_info& c) {
    tarvo::PushAppInfo app;
    app.m_appVersion = toStd(c.app_version);
    app.m_packageName = toStd(c.package_name);
    app.m_appId = toStd(c.app_id);
    app.m_appToken = toStd(c.app_token);
    app.m_deviceId = toStd(c.device_id);
    app.m_model = toStd(c.model);
    return app;
}

tarvo::PushLoginInfo toStd(const tarvo_login_info& c) {
    tarvo::PushLoginInfo login;
    login.m_userId = toStd(c.user_id);
    login.m_token = toStd(c.token);
    login.m_security = toStd(c.security);
    login.m_resource = toStd(c.resource);
    return login;
}

tarvo::PushRegInfo toStd(const tarvo_reg_info* c) {
    tarvo::PushRegInfo reg;
    if (c) {
        reg.m_regId = toStd(c->reg_id);
        reg.m_regSecret = toStd(c->reg_secret);
    }
    return reg;
}

// The host's table as this library knows it: the members that fit in the
// host's struct_size (the first member, so always readable), the missing
// trailing ones null, the bytes past the known members ignored. Null: no
// callbacks.
tarvo_callbacks knownTable(const tarvo_callbacks* given) {
    tarvo_callbacks table = tarvo_callbacks();
    if (given == nullptr) return table;
    if (given->struct_size < TARVO_CALLBACKS_SIZE_1_0) throw InvalidArgument();
    std::memcpy(&table, given, std::min(given->struct_size, sizeof table));
    table.struct_size = sizeof table;
    return table;
}

// Runs `action` on the client's PushClient; TARVO_SUCCESS unless it threw.
template <class Action>
int withClient(tarvo_client* client, Action action) {
    return guard([&] {
        action(*required(client)->m_push);
        return TARVO_SUCCESS;
    });
}

int listOf(tarvo_client* client, std::vector<std::string> (tarvo_client::*get)(), tarvo_string_list** out) {
    return guard([&] {
        *required(out) = nullptr;
        *out = copyList((required(client)->*get)());
        return TARVO_SUCCESS;
    });
}

}  // namespace

extern "C" {

tarvo_client* tarvo_client_create(void) {
    tarvo_client* client = nullptr;
    guard([&] {
        tarvo::PushClient* push = tarvo::createPushClient();
        if (push == nullptr) return TARVO_ERROR_INTERNAL;
        try {
            client = new tarvo_client(push);
        } catch (...) {
            tarvo::destroyPushClient(&push);
            throw;
        }
        return TARVO_SUCCESS;
    });
    return client;
}

int tarvo_client_destroy(tarvo_client* client) {
    if (client == nullptr) return TARVO_SUCCESS;
    return guard([&] {
        // Detaching first waits for the callbacks in flight and stops later
        // ones, so the handle can go now although the session is deleted later.
        if (!tarvo_client::waitUnlessCycle(client, [&] { client->m_push->setHandler(nullptr); }))
            return TARVO_ERROR_IN_CALLBACK;
        tarvo::destroyPushClient(&client->m_push);
        delete client;
        return TARVO_SUCCESS;
    });
}

int tarvo_client_set_callbacks(tarvo_client* client, const tarvo_callbacks* callbacks) {
    return guard([&] {
        const tarvo_callbacks table = knownTable(callbacks);
        if (!tarvo_client::waitUnlessCycle(required(client), [&] { client->setTable(table); }))
            return TARVO_ERROR_IN_CALLBACK;
        return TARVO_SUCCESS;
    });
}

uint64_t tarvo_client_id(const tarvo_client* client) { return client ? tarvo::clientId(client->m_push) : 0; }

int tarvo_client_aliases(tarvo_client* client, tarvo_string_list** out) {
    return listOf(client, &tarvo_client::aliases, out);
}

int tarvo_client_topics(tarvo_client* client, tarvo_string_list** out) {
    return listOf(client, &tarvo_client::topics, out);
}

int tarvo_client_register_device(tarvo_client* client, const tarvo_app_info* app) {
    return withClient(client, [&](tarvo::PushClient& push) { push.registerDevice(toStd(*required(app))); });
}

int tarvo_client_login(tarvo_client* client, const tarvo_app_info* app, const tarvo_login_info* login_info,
                       const tarvo_reg_info* reg_info) {
    return withClient(client, [&](tarvo::PushClient& push) {
        push.login(toStd(*required(app)), toStd(*required(login_info)), toStd(reg_info));
    });
}

int tarvo_client_logout(tarvo_client* client) {
    return withClient(client, [](tarvo::PushClient& push) { push.logout(); });
}

int tarvo_client_is_connected(tarvo_client* client) {
    return guard([&] { return required(client)->m_push->isConnected() ? 1 : 0; });
}

int tarvo_client_register_app(tarvo_client* client) {
    return withClient(client, [](tarvo::PushClient& push) { push.registerApp(nullptr); });
}

int tarvo_client_unregister_app(tarvo_client* client) {
    return withClient(client, [](tarvo::PushClient& push) { push.unregisterApp(); });
}

int tarvo_client_set_alias(tarvo_client* client, tarvo_string alias, tarvo_string category) {
    return withClient(client, [&](tarvo::PushClient& push) { push.setAlias(toStd(alias), toStd(category)); });
}

int tarvo_client_unset_alias(tarvo_client* client, tarvo_string alias, tarvo_string category) {
    return withClient(client,
                      [&](tarvo::PushClient& push) { push.unsetAlias(toStd(alias), toStd(category)); });
}

int tarvo_client_subscribe(tarvo_client* client, tarvo_string topic, tarvo_string category) {
    return withClient(client,
                      [&](tarvo::PushClient& push) { push.subscribe(toStd(topic), toStd(category)); });
}

int tarvo_client_unsubscribe(tarvo_client* client, tarvo_string topic, tarvo_string category) {
    return withClient(client,
                      [&](tarvo::PushClient& push) { push.unsubscribe(toStd(topic), toStd(category)); });
}

int tarvo_client_reconnect_now(tarvo_client* client) {
    return withClient(client, [](tarvo::PushClient& push) {
        if (tarvo::PushControl* control = tarvo::pushControl(&push)) control->reconnectNow();
    });
}

int tarvo_client_state(tarvo_client* client, tarvo_connection_state* out) {
    return guard([&] {
        if (required(out)->struct_size < sizeof(tarvo_connection_state)) throw tarvo::capi::InvalidArgument();
        tarvo::PushControl* control = tarvo::pushControl(required(client)->m_push);
        if (control == nullptr) return TARVO_ERROR_INTERNAL;
        const tarvo::PushConnectionInfo info = control->connectionInfo();
        out->state = static_cast<int>(info.m_state);
        out->next_attempt_ms = info.m_nextAttemptMs;
        const std::size_t length = std::min(info.m_lastLoss.size(), sizeof(out->last_loss) - 1);
        std::memcpy(out->last_loss, info.m_lastLoss.data(), length);
        out->last_loss[length] = '\0';
        return TARVO_SUCCESS;
    });
}

int tarvo_client_use_host_loop(tarvo_client* client, int* fd) {
    return guard([&]() -> int {
        *required(fd) = -1;
        auto* session = dynamic_cast<tarvo::PushImpl*>(required(client)->m_push);
        if (session == nullptr) return TARVO_ERROR_INTERNAL;
        // The one refusal a host can cause: a call on the client's I/O thread.
        const int descriptor = session->useHostLoop();
        if (descriptor < 0) return session->onItsIoThread() ? TARVO_ERROR_IN_CALLBACK : TARVO_ERROR_INTERNAL;
        *fd = descriptor;
        return TARVO_SUCCESS;
    });
}

int tarvo_client_dispatch(tarvo_client* client, size_t most) {
    return guard([&]() -> int {
        tarvo::PushControl* control = tarvo::pushControl(required(client)->m_push);
        if (control == nullptr) return TARVO_ERROR_INTERNAL;
        const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
        return static_cast<int>(control->dispatch(std::min(most, limit)));
    });
}

const char* tarvo_loss_reason_name(int reason) { return tarvo::pushLossReasonName(reason); }

int tarvo_client_stats(tarvo_client* client, tarvo_stats* out) {
    return guard([&]() -> int {
        if (required(out)->struct_size < sizeof(tarvo_stats)) throw tarvo::capi::InvalidArgument();
        tarvo::PushControl* control = tarvo::pushControl(required(client)->m_push);
        if (control == nullptr) return TARVO_ERROR_INTERNAL;
        const tarvo::PushStats stats = control->stats();
        out->attempts = stats.m_attempts;
        out->logins = stats.m_logins;
        static_assert(sizeof(out->losses) == sizeof(stats.m_losses), "one loss slot per reason slot");
        std::copy(std::begin(stats.m_losses), std::end(stats.m_losses), std::begin(out->losses));
        out->current_delay_ms = stats.m_currentDelayMs;
        out->last_ping_round_trip_us = stats.m_lastPingRoundTripUs;
        out->bytes_in = stats.m_bytesIn;
        out->bytes_out = stats.m_bytesOut;
        out->messages_in = stats.m_messagesIn;
        out->messages_out = stats.m_messagesOut;
        out->duplicates_dropped = stats.m_duplicatesDropped;
        out->queued_actions = stats.m_queuedActions;
        return TARVO_SUCCESS;
    });
}

}  // extern "C"
