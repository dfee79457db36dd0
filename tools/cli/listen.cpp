// tarvo-push listen: logs in with a stored login record, registers the app,
// subscribes and sets aliases, and prints every delivered message as a JSON
// line until interrupted.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "commands.h"
#include "emulator/push_crypto.h"
#include "host_events.h"
#include "host_options.h"
#include "payload_text.h"

namespace cli {
namespace {

volatile std::sig_atomic_t s_stopSignal = 0;

extern "C" void onStopSignal(int signal) { s_stopSignal = signal; }

// The client's counters as one JSON line: {"stats":{...}}.
std::string statsLine(const tarvo::PushStats& stats, double elapsed) {
    JsonValue fields = JsonValue::object();
    fields["elapsedS"] = elapsed;
    fields["attempts"] = static_cast<std::uint64_t>(stats.m_attempts);
    fields["logins"] = static_cast<std::uint64_t>(stats.m_logins);
    JsonValue losses = JsonValue::object();
    for (int i = 0; i < tarvo::PushLossReasonCount; ++i)
        losses[tarvo::pushLossReasonName(i)] = static_cast<std::uint64_t>(stats.m_losses[i]);
    fields["losses"] = losses;
    fields["currentDelayMs"] = static_cast<std::int64_t>(stats.m_currentDelayMs);
    fields["lastPingRoundTripUs"] = static_cast<std::int64_t>(stats.m_lastPingRoundTripUs);
    fields["bytesIn"] = static_cast<std::uint64_t>(stats.m_bytesIn);
    fields["bytesOut"] = static_cast<std::uint64_t>(stats.m_bytesOut);
    fields["messagesIn"] = static_cast<std::uint64_t>(stats.m_messagesIn);
    fields["messagesOut"] = static_cast<std::uint64_t>(stats.m_messagesOut);
    fields["duplicatesDropped"] = static_cast<std::uint64_t>(stats.m_duplicatesDropped);
    fields["queuedActions"] = static_cast<std::uint64_t>(stats.m_queuedActions);
    JsonValue line = JsonValue::object();
    line["stats"] = fields;
    return jsonLine(line);
}

std::string messageLine(const tarvo::TarvoMessage& m) {
    JsonValue line = JsonValue::object();
    line["messageId"] = m.m_messageId;
    line["messageType"] = m.m_messageType;
    line["topic"] = m.m_topic;
    line["alias"] = m.m_alias;
    line["category"] = m.m_category;
    // JSON carries text; a payload that is not UTF-8 travels as Base64.
    if (isUtf8(m.m_payload))
        line["payload"] = m.m_payload;
    else
        line["payloadBase64"] = emulator::toBase64(m.m_payload);
    line["notifyId"] = m.m_notifyId;
    line["notifyType"] = m.m_notifyType;
    line["passThrough"] = m.m_passThrough;
    return jsonLine(line);
}

void status(const HostEvents& events, const std::string& text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%8.3fs] ", events.elapsed());
    std::cerr << stamp << text << std::endl;
}

}  // namespace

int runListen(int argc, char** argv) {
    CommandLine args("tarvo-push listen --login FILE [--topic T]... [--alias A]... [options]",
                     "Logs in with a login record (as 'register' prints it), registers the application,\n"
                     "subscribes to the topics, sets the aliases and prints every delivered message as one\n"
                     "JSON line on standard output. Progress goes to standard error; 'ready' means every\n"
                     "subscription and alias is in place. A lost connection is reported and the login\n"
                     "repeated, with the library's reconnect delay. Ctrl-C or SIGTERM logs out and ends.",
                     join(join(serviceOptions(), appOptions()),
                          {{"login", "FILE", "the login record (JSON) to log in with"},
                           {"topic", "TOPIC", "subscribe to this topic", true},
                           {"alias", "ALIAS", "set this alias", true},
                           {"category", "TEXT", "category of the subscriptions and aliases"},
                           {"count", "N", "end after N messages (default: run until interrupted)"},
                           {"reconnect-unit", "MS",
                            "milliseconds of one reconnect delay step (default 1000: the delays are "
                            "10 s, 20 s, ... 300 s)"},
                           {"keep-alive", "MS",
                            "milliseconds between keep-alive pings of a quiet stream (default "
                            "240000)"},
                           {"ping-timeout", "MS",
                            "milliseconds a ping waits for any received byte before the stream counts "
                            "as lost (default 30000)"},
                           {"store", "FILE",
                            "keep the ids of handled messages in FILE, so that each message is "
                            "printed once across reconnects and restarts"},
                           {"json-status", "",
                            "also print ready, lost and reconnected as JSON lines on standard "
                            "output ({\"status\":...}), among the messages"},
                           {"stats", "N",
                            "every N seconds print the client's counters as a JSON line on standard "
                            "output ({\"stats\":{...}}), among the messages"},
                           {"give-up-after", "N",
                            "exit 1 after N failed connection attempts while never logged in "
                            "(default: keep trying)"}}));
    tarvo::PushSettings settings;
    tarvo::PushAppInfo app;
    tarvo::PushLoginInfo login;
    std::int64_t wanted = 0;
    std::int64_t statsEvery = 0;
    std::int64_t giveUpAfter = 0;
    try {
        args.parse(argc, argv);
        if (args.helpRequested()) {
            std::cout << args.help();
            return 0;
        }
        // The sender API refuses such names, so nothing could ever reach them.
        for (const char* option : {"topic", "alias"})
            for (const auto& name : args.values(option))
                if (name.empty())
                    throw UsageError("option '--" + std::string(option) + "' must not be empty");
        settings = settingsFrom(args);
        settings.m_deliveryStore = args.value("store");
        tarvo::PushAppInfo stored;
        readLoginRecord(args.required("login"), login, stored);
        app = appFrom(args, stored);
        wanted = args.number("count", 0, 0, 1000000000);
        statsEvery = args.number("stats", 0, 1, 86400);
        giveUpAfter = args.number("give-up-after", 0, 1, 1000000000);
        settings.m_reconnectUnitMs = args.number("reconnect-unit", settings.m_reconnectUnitMs, 1, 60000);
        settings.m_keepAliveMs = args.number("keep-alive", settings.m_keepAliveMs, 1, 86400000);
        settings.m_pingTimeoutMs = args.number("ping-timeout", settings.m_pingTimeoutMs, 1, 3600000);
    } catch (const UsageError& e) {
        std::cerr << "tarvo-push listen: " << e.what() << "\n(see tarvo-push listen --help)\n";
        return 2;
    }
    const std::vector<std::string> topics = args.values("topic");
    const std::vector<std::string> aliases = args.values("alias");
    const std::string category = args.value("category");
    const bool jsonStatus = args.has("json-status");
    // A state change as a JSON line among the messages, for scripts.
    auto announce = [&](const char* state, JsonValue fields) {
        if (!jsonStatus) return;
        fields["status"] = state;
        std::cout << jsonLine(fields) << std::endl;
    };

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    tarvo::setPushSettings(settings);
    HostEvents events;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&events);
    tarvo::PushControl* control = tarvo::pushControl(client);

    tarvo::PushRegInfo reg;
    bool connected = false;
    bool appRegistered = false;
    std::size_t pending = 0;
    std::int64_t received = 0;
    int code = 0;
    status(events, "logging in as " + login.m_userId + " (push server " + settings.m_pushServerHost + ":" +
                       settings.m_pushServerPort + ", resolver " + settings.m_resolverHost + ")");
    auto ready = [&] {
        status(events, "ready");
        JsonValue fields = JsonValue::object();
        fields["userId"] = login.m_userId;
        fields["regId"] = reg.m_regId;
        announce("ready", fields);
    };
    client->login(app, login, reg);

    bool everLoggedIn = false;
    auto nextStats = Clock::now() + std::chrono::seconds(statsEvery);
    while (s_stopSignal == 0 && (wanted == 0 || received < wanted)) {
        if (statsEvery > 0 && Clock::now() >= nextStats) {
            std::cout << statsLine(control->stats(), events.elapsed()) << std::endl;
            nextStats += std::chrono::seconds(statsEvery);
        }
        const auto untilStats =
            statsEvery > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(nextStats - Clock::now())
                           : std::chrono::milliseconds(100);
        auto event =
            events.next(std::clamp(untilStats, std::chrono::milliseconds(0), std::chrono::milliseconds(100)));
        if (!event) continue;
        const HostEvent& e = *event;
        if (e.callback == "onMessage") {
            std::cout << messageLine(e.message) << std::endl;
            ++received;
        } else if (e.callback == "onConnectionChanged" && e.connected == 1) {
            connected = true;
            everLoggedIn = true;
            if (appRegistered) {
                status(events, "reconnected");
                announce("reconnected", JsonValue::object());
            } else {
                status(events, "connected; registering the application " + app.m_appId);
                client->registerApp(nullptr);
            }
        } else if (e.callback == "onConnectionChanged") {
            connected = false;
            if (e.result == tarvo::AuthFailed) {
                status(
                    events,
                    "the push server refused the login: " + describe(e) +
                        " (a login record from another service, or an old one? 'register' makes a new one)");
                code = 1;
                break;
            }
            // The library counts the attempts, the silent ones on the next
            // resolved address included.
            const std::uint64_t attempts = control->stats().m_attempts;
            if (giveUpAfter > 0 && !everLoggedIn && attempts >= static_cast<std::uint64_t>(giveUpAfter)) {
                status(events, "giving up after " + std::to_string(attempts) +
                                   " failed connection attempt(s) without a login: " + describe(e));
                JsonValue gaveUp = JsonValue::object();
                gaveUp["attempts"] = static_cast<std::uint64_t>(attempts);
                gaveUp["result"] = e.result;
                gaveUp["resultName"] = resultName(e.result);
                announce("gave up", gaveUp);
                code = 1;
                break;
            }
            // The library says how long its next login waits; the command
            // keeps no copy of the policy.
            const tarvo::PushConnectionInfo info = control->connectionInfo();
            const std::int64_t retryMs = std::max<std::int64_t>(info.m_nextAttemptMs, 0);
            char wait[64];
            std::snprintf(wait, sizeof wait, "in %.1f s", retryMs / 1000.0);
            status(events, "connection lost: " + describe(e) +
                               (info.m_lastLoss.empty() ? std::string() : " (" + info.m_lastLoss + ")") +
                               "; logging in again " +
                               (retryMs == 0 ? std::string("at once") : std::string(wait)) +
                               " (the library's reconnect delay)");
            JsonValue lost = JsonValue::object();
            lost["result"] = e.result;
            lost["resultName"] = resultName(e.result);
            lost["reason"] = info.m_lastLoss;
            lost["retryInMs"] = static_cast<std::int64_t>(retryMs);
            announce("lost", lost);
            client->login(app, login, reg);
        } else if (e.callback == "onRegisterApp") {
            if (e.result != tarvo::Success) {
                status(events, "application registration failed: " + describe(e));
                code = 1;
                break;
            }
            if (appRegistered) continue;
            appRegistered = true;
            reg = e.reg;
            status(events, "application registered (regId " + reg.m_regId + ")");
            pending = topics.size() + aliases.size();
            for (const auto& topic : topics) client->subscribe(topic, category);
            for (const auto& alias : aliases) client->setAlias(alias, category);
            if (pending == 0) ready();
        } else if (e.callback == "onSubscribe" || e.callback == "onSetAlias") {
            status(events, (e.result == tarvo::Success ? "" : "failed: ") + describe(e));
            if (pending > 0 && --pending == 0) ready();
        } else if (e.callback == "onUnregisterApp" && e.result == tarvo::RegistrationExpired) {
            status(events, "the server says the registration expired: " + describe(e));
        } else {
            status(events, describe(e));
        }
    }

    if (s_stopSignal != 0) status(events, "interrupted; logging out");
    client->logout();
    if (connected) {
        // Bounded: the loss of the stream is reported once it is closed.
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            auto event = events.next(std::chrono::milliseconds(100));
            if (event && event->callback == "onConnectionChanged" && event->connected == 0) break;
            if (event && event->callback == "onMessage" && wanted == 0)
                std::cout << messageLine(event->message) << std::endl;
        }
    }
    releaseClient(client);
    status(events, "logged out after " + std::to_string(received) + " message(s)");
    return code;
}

}  // namespace cli
