// tarvo-push demo: a local push service in this process, and the whole road
// of a host against it, step by step, each awaited callback checked.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "commands.h"
#include "emulator/local_service.h"
#include "host_events.h"
#include "host_options.h"
#include "http_client.h"

namespace cli {
namespace {

// Ctrl-C or SIGTERM: the step under way ends, the summary is printed and the
// service (with its CA file) is stopped before the demo exits with 130.
volatile std::sig_atomic_t s_interrupted = 0;

// Only sets the flag, since little else may be done inside a signal handler. The waits poll it
// between slices, so a signal takes effect at the next poll and not in the middle of a request or
// a library call.
extern "C" void onInterrupt(int) { s_interrupted = 1; }

// Doubles as a step's problem text and as the marker of an interruption: step() and summary()
// compare a record's problem with it, so an action that stops on the flag has to return exactly
// this.
const char* const kInterrupted = "interrupted";

// How long one wait may last before the interruption flag is looked at again.
const std::chrono::milliseconds kSlice(100);

// A check of an awaited callback: empty when it is what the step expects,
// otherwise what was expected.
using Check = std::function<std::string(const HostEvent&)>;

// What became of one step that was run. An empty problem means success, and ok is derived from
// that.
struct StepRecord {
    std::string name;
    bool ok = false;
    std::string problem;
};

class DemoRun {
public:
    DemoRun(HostEvents& events, std::chrono::milliseconds stepTimeout, std::size_t stepCount)
        : m_events(events), m_timeout(stepTimeout), m_stepCount(stepCount) {}

    // One output line stamped with `seconds` (default: now) since the start.
    void line(const std::string& text, double seconds = -1) const {
        char stamp[32];
        // Any negative value stands for "now". An elapsed time of 1.5 s comes out as "[   1.500s]
        // ", padded so that the texts line up.
        std::snprintf(stamp, sizeof stamp, "[%8.3fs] ", seconds < 0 ? m_events.elapsed() : seconds);
        std::cout << stamp << text << std::endl;
    }

    // Prints the step, runs `act` (which returns a failure text or empty)
    // and, when `awaited` is set, waits for that callback and checks it.
    // Other callbacks arriving meanwhile are printed and passed over.
    bool step(const std::string& name, const std::string& what, const std::function<std::string()>& act,
              const std::string& awaited = std::string(), const Check& check = Check()) {
        char head[64];
        // The record is appended only at the end of step(), so the current number is the size plus
        // one: with two steps recorded out of 14 this prints "step  3/14 ".
        std::snprintf(head, sizeof head, "step %2zu/%zu ", m_steps.size() + 1, m_stepCount);
        line(head + name + (what.empty() ? "" : ": " + what));
        // The action runs here, while the record is being built. A callback that arrives before it
        // returns is not lost, because it stays in the queue until await() reads it.
        StepRecord record{name, false, act()};
        // A failed action skips the wait, as its callback may never come and the step would only
        // end in a misleading timeout.
        if (record.problem.empty() && !awaited.empty()) record.problem = await(awaited, check);
        record.ok = record.problem.empty();
        // The text is compared, not the pointer, so it makes no difference whether await() or the
        // action itself reported the interruption.
        if (record.problem == kInterrupted)
            line("  INTERRUPTED");
        else if (!record.ok)
            line("  FAILED: " + record.problem);
        m_steps.push_back(record);
        return record.ok;
    }

    std::string post(const std::string& url, const std::string& path, const JsonValue& body,
                     JsonValue& answer) {
        const std::string text = jsonLine(body);
        line("  -> POST " + path + " " + text);
        return exchange(httpRequest("POST", url + path, text), answer);
    }

    std::string get(const std::string& url, const std::string& path, JsonValue& answer, bool quiet = false) {
        if (!quiet) line("  -> GET " + path);
        return exchange(httpRequest("GET", url + path), answer, quiet);
    }

    // Matches plan and records by position, not by name, so the plan has to list the steps in the
    // order they run. Returns the exit code: 0 when all passed, 130 when interrupted, otherwise 1.
    int summary(const std::vector<std::string>& plan) const {
        const double seconds = m_events.elapsed();
        char took[32];
        std::snprintf(took, sizeof took, "%.3f s", seconds);
        // The sizes have to agree as well, because a run that stopped early could otherwise pass
        // on the steps it did finish.
        const bool allOk =
            m_steps.size() == plan.size() &&
            std::all_of(m_steps.begin(), m_steps.end(), [](const StepRecord& s) { return s.ok; });
        const bool interrupted = !m_steps.empty() && m_steps.back().problem == kInterrupted;
        std::cout << "\nsummary:\n";
        for (std::size_t i = 0; i < plan.size(); ++i) {
            // If 'login' fails as step 2 of 14, row 1 reads "ok", row 2 "FAILED" and rows 3 to 14
            // "not run".
            const char* state = i >= m_steps.size()                  ? "not run"
                                : m_steps[i].ok                      ? "ok"
                                : m_steps[i].problem == kInterrupted ? "interrupted"
                                                                     : "FAILED";
            std::printf("  %2zu %-16s %s\n", i + 1, plan[i].c_str(), state);
        }
        // The rows went through printf and the verdict goes through std::cout, so the rows are
        // flushed first to keep the order.
        std::fflush(stdout);
        if (allOk) {
            std::cout << "demo passed: all " << plan.size() << " steps got the expected callbacks in " << took
                      << std::endl;
            return 0;
        }
        // The last record is the one that failed, since runDemo() starts no further step after a
        // failure. It exists because the first step is run unconditionally.
        const StepRecord& failed = m_steps.back();
        if (interrupted) {
            std::cout << "demo interrupted at step " << m_steps.size() << "/" << plan.size() << " '"
                      << failed.name << "' after " << took << std::endl;
            // 130 is the shell's convention for Ctrl-C, 128 plus signal number 2; SIGTERM ends
            // with the same code here.
            return 130;
        }
        std::cout << "demo FAILED at step " << m_steps.size() << "/" << plan.size() << " '" << failed.name
                  << "' after " << took << ": " << failed.problem << std::endl;
        return 1;
    }

private:
    // Takes events in order of arrival until `awaited` appears. The first event of that name
    // decides the step: if the check rejects it, the step fails at once and no later one is waited
    // for.
    std::string await(const std::string& awaited, const Check& check) {
        // Fixed once for the whole wait, so callbacks that are passed over don't extend it.
        const auto deadline = Clock::now() + m_timeout;
        for (;;) {
            if (s_interrupted) return kInterrupted;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // With 250 ms left this waits at most 100 ms, with 40 ms left at most 40. Past the
            // deadline the negative rest becomes 0, which still takes an event that is already
            // queued.
            auto event = m_events.next(std::clamp(left, std::chrono::milliseconds(0), kSlice));
            // Only a slice has ended, not the step's time, so go round and look at the
            // interruption flag again.
            if (!event && Clock::now() < deadline) continue;
            if (!event) {
                char limit[32];
                std::snprintf(limit, sizeof limit, "%.1f s", m_timeout.count() / 1000.0);
                return "timed out after " + std::string(limit) + " waiting for " + awaited;
            }
            const bool match = event->callback == awaited;
            // Stamped with the arrival time and not the time of printing, so a callback that came
            // during a request may show an earlier time than the line above it.
            line("  <- " + describe(*event) + (match ? "" : "   (not awaited)"), event->seconds);
            if (!match) continue;
            const std::string expected = check ? check(*event) : std::string();
            if (expected.empty()) return std::string();
            return "expected " + expected + ", got " + describe(*event);
        }
    }

    std::string exchange(const HttpResult& result, JsonValue& answer, bool quiet = false) {
        if (!result.transferred) return "the sender API did not answer: " + result.error;
        std::string body = result.body;
        while (!body.empty() && body.back() == '\n') body.pop_back();
        if (!quiet) line("  <- " + std::to_string(result.status) + " " + body);
        std::string error;
        if (!parseJson(result.body, answer, error)) return "the sender API answered no JSON: " + error;
        if (result.status != 200) return "the sender API answered " + std::to_string(result.status);
        return std::string();
    }

    HostEvents& m_events;
    const std::chrono::milliseconds m_timeout;
    const std::size_t m_stepCount;
    std::vector<StepRecord> m_steps;
};

// Builds a check for callbacks that carry a result and perhaps a topic or alias. An empty `text`
// leaves the event's text unchecked. Both values are captured by copy because the check outlives
// this call. For Success and "news", a mismatch reports "result=0 Success for news" as the
// expectation.
Check resultIs(int wanted, const std::string& text = std::string()) {
    return [wanted, text](const HostEvent& e) -> std::string {
        if (e.result == wanted && (text.empty() || e.text == text)) return std::string();
        return "result=" + std::to_string(wanted) + " " + resultName(wanted) +
               (text.empty() ? "" : " for " + text);
    };
}

bool contains(const JsonValue& list, const std::string& item) {
    if (!list.is_array()) return false;
    for (const auto& value : list)
        if (value.is_string() && value.get_ref<const std::string&>() == item) return true;
    return false;
}

// What the command line asks of the demo.
struct DemoOptions {
    std::chrono::milliseconds stepTimeout{5000};
    bool refuseLogin = false;
    bool stallLogin = false;
    std::string eventLog;  // empty: none
};

// Reads the command line into `options`; an exit code when the demo ends
// here (help printed: 0, a usage error: 2), -1 when it goes on.
int readOptions(int argc, char** argv, DemoOptions& options) {
    CommandLine args(
        "tarvo-push demo [options]",
        "Starts a local push service in this process on free ports on 127.0.0.1, points the\n"
        "library's settings at it and goes the whole road: registerDevice, login, registerApp,\n"
        "subscribe, setAlias, three pushes through the sender API (topic, alias, direct) with\n"
        "their acknowledgements, unsubscribe, unsetAlias, unregisterApp, logout, destroy. Each\n"
        "step and callback is printed with its elapsed time. Exits 0 only when every step got\n"
        "its expected callback.",
        {
            {"refuse-login", "", "make the service refuse the login (the demo then fails at 'login')"},
            {"stall-login", "", "make the service never answer the login ('login' then times out)"},
            {"step-timeout", "MS", "how long one step may wait for its callback (default 5000)"},
            {"event-log", "PATH", "write the service's events (JSON lines) to this file"},
        });
    try {
        args.parse(argc, argv);
        if (args.helpRequested()) {
            std::cout << args.help();
            return 0;
        }
        options.stepTimeout = std::chrono::milliseconds(args.number("step-timeout", 5000, 1, 600000));
        if (args.has("refuse-login") && args.has("stall-login"))
            throw UsageError("give either --refuse-login or --stall-login");
    } catch (const UsageError& e) {
        std::cerr << "tarvo-push demo: " << e.what() << "\n(see tarvo-push demo --help)\n";
        return 2;
    }
    options.refuseLogin = args.has("refuse-login");
    options.stallLogin = args.has("stall-login");
    if (args.has("event-log")) options.eventLog = args.value("event-log");
    return -1;
}

const std::vector<std::string> kPlan = {"registerDevice",   "login",       "registerApp", "subscribe",
                                        "setAlias",         "push topic",  "push alias",  "push direct",
                                        "acknowledgements", "unsubscribe", "unsetAlias",  "unregisterApp",
                                        "logout",           "destroy"};

// The topic and alias the road subscribes to, sets, pushes to and drops.
const std::string kTopic = "news";
const std::string kAlias = "alice";

// The host's side of the road: one client, its records, and one method per
// step of kPlan, each printed and checked by the DemoRun.
class DemoRoad {
public:
    DemoRoad(DemoRun& run, HostEvents& events, std::string api, std::chrono::milliseconds stepTimeout)
        : m_run(run), m_api(std::move(api)), m_stepTimeout(stepTimeout) {
        m_app.m_appVersion = "1.0.0";
        m_app.m_packageName = "com.example.tarvo.demo";
        m_app.m_appId = "1000001";
        m_app.m_appToken = "demo-app-token";
        m_app.m_deviceId = "demo-device";
        m_app.m_model = "pc";
        m_client = tarvo::createPushClient();
        m_client->setHandler(&events);
    }
    // A step failed before destroy: the client leaves quietly.
    ~DemoRoad() {
        if (!m_client) return;
        m_client->logout();
        releaseClient(m_client);
    }

    // Every step in order; stops at the first that fails.
    bool walk() {
        return registerDevice() && login() && registerApp() && subscribe() && setAlias() &&
               push("push topic", "topic", kTopic, "hello, topic " + kTopic, 2) &&
               push("push alias", "alias", kAlias, "hello, " + kAlias, 1) &&
               push("push direct", "userId", m_login.m_userId, "hello, device " + m_app.m_deviceId, 0) &&
               acknowledgements() && unsubscribe() && unsetAlias() && unregisterApp() && logout() &&
               destroy();
    }

private:
    // A step whose act is one call of the client that reports nothing itself.
    bool call(const std::string& name, const std::string& what, const std::function<void()>& act,
              const std::string& awaited, const Check& check) {
        return m_run.step(
            name, what,
            [&] {
                act();
                return std::string();
            },
            awaited, check);
    }

    bool registerDevice() {
        return call(
            "registerDevice", "device '" + m_app.m_deviceId + "' of app " + m_app.m_appId,
            [&] { m_client->registerDevice(m_app); }, "onRegisterDevice",
            [&](const HostEvent& e) -> std::string {
                if (e.result != tarvo::Success || e.login.empty()) return "result=0 Success with credentials";
                m_login = e.login;
                return std::string();
            });
    }
    bool login() {
        return call(
            "login", "as user " + m_login.m_userId,
            [&] { m_client->login(m_app, m_login, tarvo::PushRegInfo()); }, "onConnectionChanged",
            [](const HostEvent& e) -> std::string {
                return e.connected == 1 && e.result == 0 ? std::string()
                                                         : "onConnectionChanged(connected=1, result=0)";
            });
    }
    bool registerApp() {
        return call(
            "registerApp", "", [&] { m_client->registerApp(nullptr); }, "onRegisterApp",
            [](const HostEvent& e) -> std::string {
                return e.result == 0 && !e.reg.empty() ? std::string() : "result=0 Success with a regId";
            });
    }
    bool subscribe() {
        return call(
            "subscribe", "topic '" + kTopic + "'", [&] { m_client->subscribe(kTopic, ""); }, "onSubscribe",
            resultIs(tarvo::Success, kTopic));
    }
    bool setAlias() {
        return call(
            "setAlias", "alias '" + kAlias + "'", [&] { m_client->setAlias(kAlias, ""); }, "onSetAlias",
            resultIs(tarvo::Success, kAlias));
    }
    // A push through the sender API, then the message it must bring.
    bool push(const char* name, const std::string& field, const std::string& to, const std::string& payload,
              int type) {
        return m_run.step(
            name, "to " + field + " '" + to + "' through the sender API",
            [&]() -> std::string {
                JsonValue body = JsonValue::object(), answer;
                body[field] = to;
                body["payload"] = payload;
                const std::string problem = m_run.post(m_api, "/v1/messages", body, answer);
                if (!problem.empty()) return problem;
                if (!contains(emulator::jsonMember(answer, "deliveredTo"), m_login.m_userId))
                    return "the sender API reached no device for " + field + " '" + to + "'";
                m_messageIds.push_back(emulator::jsonString(emulator::jsonMember(answer, "messageId")));
                return std::string();
            },
            "onMessage",
            [&](const HostEvent& e) -> std::string {
                if (e.message.m_payload == payload && e.message.m_messageType == type &&
                    e.message.m_messageId == m_messageIds.back())
                    return std::string();
                return "message " + m_messageIds.back() + " of type " + std::to_string(type) +
                       " with payload \"" + payload + "\"";
            });
    }
    // The service's record of the device lists every pushed message as
    // acknowledged, polled until the step's time is up.
    bool acknowledgements() {
        return m_run.step(
            "acknowledgements", "the service saw every message acknowledged", [&]() -> std::string {
                const std::string path = "/v1/devices/" + m_login.m_userId;
                const auto deadline = Clock::now() + m_stepTimeout;
                bool first = true;
                for (;;) {
                    JsonValue device;
                    const std::string problem = m_run.get(m_api, path, device, !first);
                    first = false;
                    if (!problem.empty()) return problem;
                    std::size_t seen = 0;
                    for (const auto& id : m_messageIds)
                        seen += contains(emulator::jsonMember(device, "acknowledged"), id) ? 1 : 0;
                    if (seen == m_messageIds.size()) {
                        m_run.line("  acknowledged: " +
                                   jsonLine(emulator::jsonMember(device, "acknowledged")));
                        return std::string();
                    }
                    if (s_interrupted) return kInterrupted;
                    if (Clock::now() >= deadline)
                        return "timed out: " + std::to_string(seen) + " of " +
                               std::to_string(m_messageIds.size()) + " messages acknowledged";
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
    }
    bool unsubscribe() {
        return call(
            "unsubscribe", "topic '" + kTopic + "'", [&] { m_client->unsubscribe(kTopic, ""); },
            "onUnsubscribe", resultIs(tarvo::Success, kTopic));
    }
    bool unsetAlias() {
        return call(
            "unsetAlias", "alias '" + kAlias + "'", [&] { m_client->unsetAlias(kAlias, ""); }, "onUnsetAlias",
            resultIs(tarvo::Success, kAlias));
    }
    bool unregisterApp() {
        return call(
            "unregisterApp", "", [&] { m_client->unregisterApp(); }, "onUnregisterApp",
            resultIs(tarvo::Success));
    }
    bool logout() {
        return call(
            "logout", "", [&] { m_client->logout(); }, "onConnectionChanged",
            [](const HostEvent& e) -> std::string {
                return e.connected == 0 && e.result == tarvo::Disconnected
                           ? std::string()
                           : "onConnectionChanged(connected=0, result=9 Disconnected)";
            });
    }
    bool destroy() {
        return m_run.step("destroy", "setHandler(nullptr), destroyPushClientAndWait", [&]() -> std::string {
            m_client->setHandler(nullptr);
            // Returns once the deletion has run on the library's I/O thread.
            if (!tarvo::destroyPushClientAndWait(&m_client)) return "destroyPushClientAndWait did not wait";
            return m_client == nullptr ? std::string() : "destroyPushClientAndWait left the pointer set";
        });
    }

    DemoRun& m_run;
    const std::string m_api;
    const std::chrono::milliseconds m_stepTimeout;
    tarvo::PushAppInfo m_app;
    tarvo::PushClient* m_client = nullptr;
    tarvo::PushLoginInfo m_login;
    std::vector<std::string> m_messageIds;
};

// The service's addresses, as the demo's first line.
void announce(const DemoRun& run, const emulator::LocalPushService& service, const DemoOptions& options) {
    const JsonValue where = service.describe();
    std::cout << "tarvo-push demo: the whole road against a local push service" << std::endl;
    run.line("local push service: registration https://" +
             emulator::jsonString(emulator::jsonMember(where, "registrationHost")) + ", resolver http://" +
             emulator::jsonString(emulator::jsonMember(where, "resolverHost")) + ", push tcp://" +
             emulator::jsonString(emulator::jsonMember(where, "pushServerHost")) + ":" +
             emulator::jsonString(emulator::jsonMember(where, "pushServerPort")) + ", sender API " +
             emulator::jsonString(emulator::jsonMember(where, "senderApi")) +
             (options.refuseLogin ? " (refusing every login)" : "") +
             (options.stallLogin ? " (answering no login)" : ""));
}

}  // namespace

int runDemo(int argc, char** argv) {
    DemoOptions options;
    const int early = readOptions(argc, argv, options);
    if (early >= 0) return early;

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    HostEvents events;
    std::unique_ptr<emulator::EventLog> log;
    try {
        if (!options.eventLog.empty()) log = std::make_unique<emulator::EventLog>(options.eventLog);
    } catch (const std::exception& e) {
        std::cerr << "tarvo-push demo: " << e.what() << "\n";
        return 1;
    }
    emulator::LocalPushServiceOptions serviceOptions;
    serviceOptions.refuseLogin = options.refuseLogin;
    serviceOptions.stallLogin = options.stallLogin;
    serviceOptions.log = log.get();
    emulator::LocalPushService service(serviceOptions);
    try {
        service.start();
    } catch (const std::exception& e) {
        std::cerr << "tarvo-push demo: the local push service did not start: " << e.what() << "\n";
        return 1;
    }

    DemoRun run(events, options.stepTimeout, kPlan.size());
    announce(run, service, options);
    tarvo::PushSettings settings = service.clientSettings();
    settings.m_httpTimeoutMs = 3000;
    tarvo::setPushSettings(settings);
    {
        DemoRoad road(run, events,
                      emulator::jsonString(emulator::jsonMember(service.describe(), "senderApi")),
                      options.stepTimeout);
        road.walk();
    }
    const int code = run.summary(kPlan);
    service.stop();
    return code;
}

}  // namespace cli
