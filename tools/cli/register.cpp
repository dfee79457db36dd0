// tarvo-push register: device registration; prints the login record.
#include <iostream>

#include "commands.h"
#include "host_events.h"
#include "host_options.h"

namespace cli {

int runRegister(int argc, char** argv) {
    CommandLine args("tarvo-push register [options] > login.json",
                     "Registers this device with the registration service (the library's built-in host\n"
                     "unless told otherwise) and prints the login record as one JSON line on standard\n"
                     "output: userId, token, security, resource and the application identity. It holds\n"
                     "credentials: keep the file private (e.g. umask 077). 'listen --login' reads it.",
                     join(join(serviceOptions(), appOptions()),
                          {{"timeout", "MS", "give up after this long (default: 3 transfers plus 5 s)"}}));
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
    client->registerDevice(app);
    int code = 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto event = events.next(std::max(left, std::chrono::milliseconds(0)));
        if (!event) {
            std::cerr << "tarvo-push register: no answer within " << timeout << " ms\n";
            break;
        }
        if (event->callback != "onRegisterDevice") continue;
        if (event->result == tarvo::Success && !event->login.empty()) {
            std::cout << loginRecordJson(event->login, app) << std::endl;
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
    releaseClient(client);
    return code;
}

}  // namespace cli
