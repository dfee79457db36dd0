// tarvo-push listen: logs in with a stored login record, registers the app,
// subscribes and sets aliases, and prints every delivered message as a JSON
// line until interrupted.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "emulator/push_crypto.h"
#include "host_events.h"
#include "host_options.h"
#include "payload_text.h"

namespace cli {
namespace {

// Runs one listening session as a loop over queued library callbacks: log in, register the
// application once connected, send the subscriptions and aliases, then print messages until a
// signal, the wanted count or a fatal refusal ends it. The library reports through HostEvents, and
// runListen takes the events one at a time, so the session's state lives in its local variables.
// Messages and JSON states go to standard output, progress to standard error. This flag is the one
// thing shared with the signal handler; zero means that no signal came.
volatile std::sig_atomic_t s_stopSignal = 0;

// Only stores the number, which is about all a signal handler may do; the loops in runListen do
// the logging out and printing.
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
    // The seconds are padded to eight characters so that the texts line up: 1.5 gives "[   1.500s]
    // ".
    std::snprintf(stamp, sizeof stamp, "[%8.3fs] ", events.elapsed());
    std::cerr << stamp << text << std::endl;
}

CommandLine listenCommandLine() {
    return CommandLine(
        "tarvo-push listen --login FILE [--topic T]... [--alias A]... [options]",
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
}

// What the command line asks for.
struct ListenOptions {
    tarvo::PushSettings settings;
    tarvo::PushAppInfo app;
    tarvo::PushLoginInfo login;
    std::vector<std::string> topics;
    std::vector<std::string> aliases;
    std::string category;
    std::int64_t wanted = 0;
    std::int64_t statsEvery = 0;
    std::int64_t giveUpAfter = 0;
    bool jsonStatus = false;
};

// Reads the command line into `options`; an exit code when the command ends
// here (help shown: 0, usage error: 2).
std::optional<int> parseListen(int argc, char** argv, ListenOptions& options) {
    CommandLine args = listenCommandLine();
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
        tarvo::PushSettings& settings = options.settings;
        settings = settingsFrom(args);
        settings.m_deliveryStore = args.value("store");
        tarvo::PushAppInfo stored;
        readLoginRecord(args.required("login"), options.login, stored);
        options.app = appFrom(args, stored);
        options.wanted = args.number("count", 0, 0, 1000000000);
        options.statsEvery = args.number("stats", 0, 1, 86400);
        options.giveUpAfter = args.number("give-up-after", 0, 1, 1000000000);
        settings.m_reconnectUnitMs = args.number("reconnect-unit", settings.m_reconnectUnitMs, 1, 60000);
        settings.m_keepAliveMs = args.number("keep-alive", settings.m_keepAliveMs, 1, 86400000);
        settings.m_pingTimeoutMs = args.number("ping-timeout", settings.m_pingTimeoutMs, 1, 3600000);
    } catch (const UsageError& e) {
        std::cerr << "tarvo-push listen: " << e.what() << "\n(see tarvo-push listen --help)\n";
        return 2;
    }
    options.topics = args.values("topic");
    options.aliases = args.values("alias");
    options.category = args.value("category");
    options.jsonStatus = args.has("json-status");
    return std::nullopt;
}

// One run of the command: the client, its login and the reactions to its
// callbacks, taken from the event queue on the command's thread.
class ListenRun {
public:
    explicit ListenRun(const ListenOptions& options) : m_options(options) {
        tarvo::setPushSettings(options.settings);
        m_client = tarvo::createPushClient();
        m_client->setHandler(&m_events);
        m_control = tarvo::pushControl(m_client);
    }
    ~ListenRun() {
        if (m_client != nullptr) releaseClient(m_client);
    }
    ListenRun(const ListenRun&) = delete;
    ListenRun& operator=(const ListenRun&) = delete;

    // Logs in and handles events until the count is reached, a signal comes
    // or a failure ends the run; then logs out. The command's exit code.
    int run() {
        const tarvo::PushSettings& settings = m_options.settings;
        status(m_events, "logging in as " + m_options.login.m_userId + " (push server " +
                             settings.m_pushServerHost + ":" + settings.m_pushServerPort + ", resolver " +
                             settings.m_resolverHost + ")");
        m_client->login(m_options.app, m_options.login, m_reg);
        m_nextStats = Clock::now() + std::chrono::seconds(m_options.statsEvery);
        int code = 0;
        while (s_stopSignal == 0 && (m_options.wanted == 0 || m_received < m_options.wanted)) {
            printStatsWhenDue();
            auto event = m_events.next(untilNextStats());
            if (!event) continue;
            if (!handle(*event)) {
                code = 1;
                break;
            }
        }
        if (s_stopSignal != 0) status(m_events, "interrupted; logging out");
        logOut();
        releaseClient(m_client);
        m_client = nullptr;
        status(m_events, "logged out after " + std::to_string(m_received) + " message(s)");
        return code;
    }

private:
    // A state change as a JSON line among the messages, for scripts.
    void announce(const char* state, JsonValue fields) const {
        if (!m_options.jsonStatus) return;
        fields["status"] = state;
        std::cout << jsonLine(fields) << std::endl;
    }

    void printStatsWhenDue() {
        if (m_options.statsEvery <= 0 || Clock::now() < m_nextStats) return;
        std::cout << statsLine(m_control->stats(), m_events.elapsed()) << std::endl;
        m_nextStats += std::chrono::seconds(m_options.statsEvery);
    }

    // How long one wait for an event may take: at most 100 ms, and never past
    // the next counters line.
    std::chrono::milliseconds untilNextStats() const {
        const auto untilStats =
            m_options.statsEvery > 0
                ? std::chrono::duration_cast<std::chrono::milliseconds>(m_nextStats - Clock::now())
                : std::chrono::milliseconds(100);
        return std::clamp(untilStats, std::chrono::milliseconds(0), std::chrono::milliseconds(100));
    }

    // One event; false when it ends the run with a failure.
    bool handle(const HostEvent& e) {
        if (e.callback == "onMessage") {
            std::cout << messageLine(e.message) << std::endl;
            ++m_received;
        } else if (e.callback == "onConnectionChanged" && e.connected == 1) {
            onConnected();
        } else if (e.callback == "onConnectionChanged") {
            return onLost(e);
        } else if (e.callback == "onRegisterApp") {
            return onAppRegistered(e);
        } else if (e.callback == "onSubscribe" || e.callback == "onSetAlias") {
            status(m_events, (e.result == tarvo::Success ? "" : "failed: ") + describe(e));
            if (m_pending > 0 && --m_pending == 0) ready();
        } else if (e.callback == "onUnregisterApp" && e.result == tarvo::RegistrationExpired) {
            status(m_events, "the server says the registration expired: " + describe(e));
        } else {
            status(m_events, describe(e));
        }
        return true;
    }

    void onConnected() {
        m_connected = true;
        m_everLoggedIn = true;
        if (m_appRegistered) {
            status(m_events, "reconnected");
            announce("reconnected", JsonValue::object());
        } else {
            status(m_events, "connected; registering the application " + m_options.app.m_appId);
            m_client->registerApp(nullptr);
        }
    }

    // A lost or refused stream: logs in again after the library's delay, or
    // ends the run (a refused login, or the attempts given up).
    bool onLost(const HostEvent& e) {
        m_connected = false;
        if (e.result == tarvo::AuthFailed) {
            status(m_events,
                   "the push server refused the login: " + describe(e) +
                       " (a login record from another service, or an old one? 'register' makes a new one)");
            return false;
        }
        // The library counts the attempts, the silent ones on the next
        // resolved address included.
        const std::uint64_t attempts = m_control->stats().m_attempts;
        if (m_options.giveUpAfter > 0 && !m_everLoggedIn &&
            attempts >= static_cast<std::uint64_t>(m_options.giveUpAfter)) {
            status(m_events, "giving up after " + std::to_string(attempts) +
                                 " failed connection attempt(s) without a login: " + describe(e));
            JsonValue gaveUp = JsonValue::object();
            gaveUp["attempts"] = static_cast<std::uint64_t>(attempts);
            gaveUp["result"] = e.result;
            gaveUp["resultName"] = resultName(e.result);
            announce("gave up", gaveUp);
            return false;
        }
        // The library says how long its next login waits; the command
        // keeps no copy of the policy.
        const tarvo::PushConnectionInfo info = m_control->connectionInfo();
        const std::int64_t retryMs = std::max<std::int64_t>(info.m_nextAttemptMs, 0);
        char wait[64];
        std::snprintf(wait, sizeof wait, "in %.1f s", retryMs / 1000.0);
        status(m_events, "connection lost: " + describe(e) +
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
        m_client->login(m_options.app, m_options.login, m_reg);
        return true;
    }

    // The application's registration: subscribes and sets the aliases once.
    bool onAppRegistered(const HostEvent& e) {
        if (e.result != tarvo::Success) {
            status(m_events, "application registration failed: " + describe(e));
            return false;
        }
        if (m_appRegistered) return true;
        m_appRegistered = true;
        m_reg = e.reg;
        status(m_events, "application registered (regId " + m_reg.m_regId + ")");
        m_pending = m_options.topics.size() + m_options.aliases.size();
        for (const auto& topic : m_options.topics) m_client->subscribe(topic, m_options.category);
        for (const auto& alias : m_options.aliases) m_client->setAlias(alias, m_options.category);
        if (m_pending == 0) ready();
        return true;
    }

    void ready() {
        status(m_events, "ready");
        JsonValue fields = JsonValue::object();
        fields["userId"] = m_options.login.m_userId;
        fields["regId"] = m_reg.m_regId;
        announce("ready", fields);
    }

    // Logs out; a live stream's end is awaited (bounded: its loss is
    // reported once it is closed), printing what still arrives when no count
    // was asked for.
    void logOut() {
        m_client->logout();
        if (!m_connected) return;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            auto event = m_events.next(std::chrono::milliseconds(100));
            if (event && event->callback == "onConnectionChanged" && event->connected == 0) break;
            if (event && event->callback == "onMessage" && m_options.wanted == 0)
                std::cout << messageLine(event->message) << std::endl;
        }
    }

    const ListenOptions& m_options;
    HostEvents m_events;
    tarvo::PushClient* m_client = nullptr;
    tarvo::PushControl* m_control = nullptr;
    tarvo::PushRegInfo m_reg;
    bool m_connected = false;
    bool m_appRegistered = false;
    bool m_everLoggedIn = false;
    std::size_t m_pending = 0;
    std::int64_t m_received = 0;
    Clock::time_point m_nextStats;
};

}  // namespace

int runListen(int argc, char** argv) {
    ListenOptions options;
    if (auto code = parseListen(argc, argv, options)) return *code;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    ListenRun run(options);
    return run.run();
}

}  // namespace cli
