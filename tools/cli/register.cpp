// tarvo-push register: device registration; prints the login record.
#include <algorithm>
#include <iostream>

#include "commands.h"
#include "host_events.h"
#include "host_options.h"

namespace cli {

// Registers the device once and delivers the resulting login record to a file or standard output.
// The request runs in the library while this function waits on HostEvents, waking at each expected
// retry to report it, until an answer or the overall deadline comes. Only the record goes to
// standard output, so redirecting it gives a usable file. The result is 0 once the record is
// delivered or help was shown, 1 after a failure and 2 for bad options.
int runRegister(int argc, char** argv) {
    CommandLine args(
        "tarvo-push register [options] (--output login.json | > login.json)",
        "Registers this device with the registration service (the library's built-in host\n"
        "unless told otherwise) and writes the login record as one JSON line: userId, token,\n"
        "security, resource and the application identity. It holds credentials, so the file\n"
        "gets mode 0600 (standard output too, when it is a file). 'listen --login' reads it.\n"
        "Each registration attempt is shown on standard error as it starts.",
        join(join(serviceOptions(), appOptions()),
             {{"output", "FILE", "write the login record to FILE (whole, mode 0600) instead of stdout"},
              {"timeout", "MS", "give up after this long (default: 3 transfers plus 5 s)"}}));
    tarvo::PushSettings settings;
    tarvo::PushAppInfo app;
    std::int64_t timeout = 0;
    try {
        args.parse(argc, argv);
        if (args.helpRequested()) {
            std::cout << args.help();
            return 0;
        }
        settings = settingsFrom(args);
        app = appFrom(args);
        // With 10000 ms per transfer and 3 attempts the default is 35000 ms, enough for each
        // transfer to time out before this command gives up.
        timeout = args.number("timeout", settings.m_httpTimeoutMs * settings.m_registrationAttempts + 5000, 1,
                              3600000);
    } catch (const UsageError& e) {
        std::cerr << "tarvo-push register: " << e.what() << "\n(see tarvo-push register --help)\n";
        return 2;
    }

    tarvo::setPushSettings(settings);
    HostEvents events;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&events);
    std::cerr << "registering device '" << app.m_deviceId << "' with https://" << settings.m_registrationHost
              << "/pass/register\n";
    // The library posts up to m_registrationAttempts times, again after each
    // transfer that timed out, so a silent service shows here attempt by attempt.
    const int attempts = std::max(1, settings.m_registrationAttempts);
    const std::chrono::milliseconds perAttempt(settings.m_httpTimeoutMs);
    auto attempt = [&](int n) {
        std::cerr << "attempt " << n << "/" << attempts << ": waiting up to " << settings.m_httpTimeoutMs
                  << " ms for an answer\n";
    };
    client->registerDevice(app);
    attempt(1);
    int code = 1;
    // Both limits are measured from this one moment, so unrelated events in between do not extend
    // the wait.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout);
    int shown = 1;
    for (;;) {
        // The retry times are calculated, not reported by the library. With 10 s per transfer, 3
        // attempts and a 35 s deadline, the loop wakes at 10 s and 20 s to announce attempts 2 and
        // 3, then waits until 35 s.
        const auto nextAttempt = start + perAttempt * shown;
        const bool moreAttempts = shown < attempts && nextAttempt < deadline;
        const auto until = moreAttempts ? nextAttempt : deadline;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // A moment already past gives a negative rest; zero turns it into a plain look at the
        // queue.
        auto event = events.next(std::max(left, std::chrono::milliseconds(0)));
        // Silence before the last attempt only means that the next one is due; once no more are
        // expected, it means the deadline passed.
        if (!event && moreAttempts) {
            attempt(++shown);
            continue;
        }
        if (!event) {
            std::cerr << "tarvo-push register: no answer within " << timeout << " ms\n";
            break;
        }
        if (event->callback != "onRegisterDevice") continue;
        // Success alone is not enough: a record with empty credentials would later be refused by
        // readLoginRecord.
        if (event->result == tarvo::Success && !event->login.empty()) {
            const std::string record = loginRecordJson(event->login, app);
            try {
                if (args.has("output"))
                    writeLoginRecord(args.value("output"), record);
                else
                    printLoginRecord(record);
            } catch (const std::exception& e) {
                // `code` is still 1 here, so a record that could not be written makes the command
                // fail although the service accepted the device.
                std::cerr << "tarvo-push register: " << e.what() << "\n";
                break;
            }
            std::cerr << "registered: userId " << event->login.m_userId << "\n";
            code = 0;
        } else if (event->result == tarvo::Success) {
            std::cerr << "tarvo-push register: the service answered without credentials\n";
        } else {
            std::cerr << "tarvo-push register: registration failed: " << describe(*event) << "\n";
        }
        break;
    }
    client->logout();
    // Comes after the loop, so each way out of it releases the client, and does so while `events`
    // still exists.
    releaseClient(client);
    return code;
}

}  // namespace cli
