// The CLI's recording PushHandler and the readable form of its events.
#include "host_events.h"

#include <sstream>

#include "tarvo/push_c.h"

namespace cli {

std::string resultName(int result) { return tarvo_result_name(result); }

// The callback's name decides which fields are shown, so it has to be spelled exactly as the
// handler methods below set it. A message has its own form and returns early, as it carries no
// result.
std::string describe(const HostEvent& e) {
    std::ostringstream out;
    out << e.callback << "(";
    if (e.callback == "onMessage") {
        const tarvo::TarvoMessage& m = e.message;
        out << "id=" << m.m_messageId << ", type=" << m.m_messageType;
        if (!m.m_topic.empty()) out << ", topic=" << m.m_topic;
        if (!m.m_alias.empty()) out << ", alias=" << m.m_alias;
        if (!m.m_category.empty()) out << ", category=" << m.m_category;
        out << ", payload=\"" << m.m_payload << "\")";
        return out.str();
    }
    if (e.callback == "onConnectionChanged") out << "connected=" << e.connected << ", ";
    out << "result=" << e.result << " " << resultName(e.result);
    // Left out only when the code is 0 and the text is empty, so an error with just one of the two
    // still shows.
    if (e.error.m_code != 0 || !e.error.m_message.empty()) {
        out << ", error=" << e.error.m_code;
        if (!e.error.m_message.empty()) out << " \"" << e.error.m_message << "\"";
    }
    if (e.callback == "onRegisterDevice" && !e.login.m_userId.empty())
        out << ", userId=" << e.login.m_userId << ", resource=" << e.login.m_resource;
    if (e.callback == "onRegisterApp" && !e.reg.m_regId.empty()) out << ", regId=" << e.reg.m_regId;
    // Only the topic and alias callbacks fill `text`, and the name tells which it is:
    // "onUnsetAlias" gives "alias=", "onSubscribe" gives "topic=".
    if (!e.text.empty())
        out << ", " << (e.callback.find("Alias") != std::string::npos ? "alias=" : "topic=") << e.text;
    out << ")";
    return out.str();
}

void releaseClient(tarvo::PushClient*& client) {
    if (!client) return;
    client->setHandler(nullptr);
    // Returns once the deletion has run on the I/O thread, so the process
    // may end right after.
    tarvo::destroyPushClientAndWait(&client);
}

double HostEvents::elapsed() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

std::optional<HostEvent> HostEvents::next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping and after each wakeup, so a queued event is returned
    // at once even with a timeout of 0, and a spurious wakeup doesn't end the wait.
    if (!m_arrived.wait_for(lock, timeout, [this] { return !m_events.empty(); })) return std::nullopt;
    HostEvent event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

void HostEvents::add(HostEvent event) {
    // Stamped before the lock is taken, so waiting for the mutex doesn't shift the arrival time.
    event.seconds = elapsed();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    // Notified after the lock is released, so the woken thread doesn't run straight into a held
    // mutex.
    m_arrived.notify_all();
}

// Fills the fields most callbacks share; the rest keep their defaults, and add() sets the time.
HostEvent HostEvents::make(const char* callback, int result, const tarvo::PushError& error) const {
    HostEvent e;
    e.callback = callback;
    e.result = result;
    e.error = error;
    return e;
}

void HostEvents::onRegisterDevice(int result, const tarvo::PushError& error,
                                  const tarvo::PushLoginInfo& loginInfo) {
    HostEvent e = make("onRegisterDevice", result, error);
    e.login = loginInfo;
    add(std::move(e));
}

void HostEvents::onConnectionChanged(int connected, int result, const tarvo::PushError& error) {
    HostEvent e = make("onConnectionChanged", result, error);
    e.connected = connected;
    add(std::move(e));
}

void HostEvents::onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& regInfo) {
    HostEvent e = make("onRegisterApp", result, error);
    e.reg = regInfo;
    add(std::move(e));
}

void HostEvents::onUnregisterApp(int result, const tarvo::PushError& error) {
    add(make("onUnregisterApp", result, error));
}

void HostEvents::onMessage(const tarvo::TarvoMessage& message) {
    // This callback brings no result or error, so neutral values stand in for them.
    HostEvent e = make("onMessage", 0, tarvo::PushError());
    e.message = message;
    add(std::move(e));
}

void HostEvents::onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) {
    HostEvent e = make("onSubscribe", result, error);
    e.text = topic;
    add(std::move(e));
}

void HostEvents::onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) {
    HostEvent e = make("onUnsubscribe", result, error);
    e.text = topic;
    add(std::move(e));
}

void HostEvents::onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) {
    HostEvent e = make("onSetAlias", result, error);
    e.text = alias;
    add(std::move(e));
}

void HostEvents::onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) {
    HostEvent e = make("onUnsetAlias", result, error);
    e.text = alias;
    add(std::move(e));
}

}  // namespace cli
