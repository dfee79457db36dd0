// tarvo-push-emulator: the local push service as one process, for developing
// and testing push hosts on one machine.
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "emulator/command_line.h"
#include "emulator/local_service.h"
#include "emulator/state_file.h"
#include "tarvo/version.h"

namespace {

// Turns the command line into service options, starts one LocalPushService and waits until
// something asks it to stop. Wrong arguments end the process with status 2 before the service
// exists; once it is being set up, a state file error also gives 2 and other exceptions give 1.
// After a successful start come the ownership of the folder, the printed addresses, the info file
// and the signal handlers, in that order. The signal handler and the standard input thread do no
// more than set the two flags here; main polls them and does the shutdown itself.
volatile std::sig_atomic_t s_stopSignal = 0;
// Set when standard input ended under --exit-with-stdin.
std::atomic<bool> s_inputEnded{false};

// Storing a volatile sig_atomic_t is one of the few things a signal handler may do, so printing,
// logging and stopping are left to the loop in main.
extern "C" void onStopSignal(int signal) { s_stopSignal = signal; }

// Reads standard input away until its end (every writer gone: the parent
// exited or was killed, whatever the signal) or a read error.
void watchStandardInput() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0) continue;
        // EINTR means that a signal arrived during the read, not that the input ended; without the
        // retry it would count as the parent being gone.
        if (got < 0 && errno == EINTR) continue;
        s_inputEnded = true;
        return;
    }
}

// Removes the --owned-dir folder, with everything in it, when main ends by
// any path after the arguments were read.
class OwnedDir {
public:
    // Until this is called the path is empty and the destructor deletes nothing, so a run that
    // ends early leaves the folder alone.
    void own(std::string path) { m_path = std::move(path); }
    ~OwnedDir() {
        if (m_path.empty()) return;
        // With an error code, remove_all reports a file system failure there instead of throwing;
        // an exception leaving a destructor would end the process through std::terminate.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

private:
    std::string m_path;
};

// The services have no access control of their own: only this machine may
// reach them.
bool loopbackAddress(const std::string& text) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(text, error);
    return !error && address.is_loopback();
}

// Each entry holds an option's name, the name of its value and its help text. The ones with an
// empty value name are flags, which main only tests with has(); the names must match the strings
// main asks for.
emulator::CommandLine commandLine() {
    return emulator::CommandLine(
        "tarvo-push-emulator [options]",
        "Runs a local push service on 127.0.0.1 (or ::1, see --listen): the device registration service "
        "(HTTPS, with a\n"
        "certificate made at start and written as a CA bundle), the server-list resolver (HTTP),\n"
        "the push server (TCP) and the sender API (HTTP + JSON, see docs/EMULATOR.md). Where each\n"
        "listens is printed to standard error; events are JSON lines on standard output or in a\n"
        "file. Ctrl-C or SIGTERM stops it (so does the end of standard input with --exit-with-stdin). "
        "'tarvo-push-emulator --version' tells its version.\n"
        "State lives in memory unless --state FILE is given: then the registered devices (their\n"
        "credentials) and their app registrations (regId, secret, topics, aliases) are read from\n"
        "FILE at start (a missing file is an empty state) and written back after each change and\n"
        "at stop, whole and with mode 0600, so saved login records keep working after a restart.",
        {
            {"listen", "ADDRESS", "loopback address the services listen on: 127.0.0.1 (default) or ::1"},
            {"registration-port", "PORT", "port of the registration service (default: a free one)"},
            {"resolver-port", "PORT", "port of the resolver (default: a free one)"},
            {"push-port", "PORT", "port of the push server (default: a free one)"},
            {"api-port", "PORT", "port of the sender API (default: a free one)"},
            {"ca-file", "PATH", "where to write the CA bundle (default: a new file in the temporary folder)"},
            {"certificate-name", "NAME",
             "make the HTTPS certificate for host name NAME too (e.g. localhost)"},
            {"info-file", "PATH", "write the hosts, ports and CA bundle as JSON here once listening"},
            {"event-log", "PATH", "append events to this file instead of standard output ('-': stdout)"},
            {"no-event-log", "", "write no events"},
            {"state", "FILE", "keep devices and app registrations in FILE across restarts (mode 0600)"},
            {"refuse-login", "", "answer every login with a refusal (to try a host's failure path)"},
            {"stall-login", "", "never answer a login (to try a host's timeout path)"},
            {"exit-with-stdin", "", "stop when standard input ends (the parent that holds it is gone)"},
            {"owned-dir", "DIR", "an existing folder the emulator owns: removed with its content at exit"},
        });
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the sole argument and ahead of the parser, whose option list has no
    // "version" entry.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "tarvo-push-emulator " << tarvo::version() << "\n";
        return 0;
    }
    emulator::CommandLine args = commandLine();
    emulator::LocalPushServiceOptions options;
    OwnedDir ownedDir;  // removed after the event log below is closed
    // Declared outside the try block so that it outlives the service, which gets only a raw
    // pointer to it.
    std::unique_ptr<emulator::EventLog> log;
    std::string infoFile;
    try {
        args.parse(argc, argv);
        if (args.helpRequested()) {
            std::cout << args.help();
            return 0;
        }
        options.address = args.value("listen", "127.0.0.1");
        if (!loopbackAddress(options.address))
            throw emulator::UsageError(
                "option '--listen' takes a loopback address (127.0.0.1 or ::1), not '" + options.address +
                "'");
        options.registrationPort = args.port("registration-port");
        options.resolverPort = args.port("resolver-port");
        options.pushPort = args.port("push-port");
        options.apiPort = args.port("api-port");
        options.caFile = args.value("ca-file");
        options.certificateName = args.value("certificate-name");
        options.stateFile = args.value("state");
        // An empty stateFile means that state stays in memory, so an empty value given to --state
        // would otherwise lose the devices silently. has() tells that case from the option being
        // absent.
        if (args.has("state") && options.stateFile.empty())
            throw emulator::UsageError("option '--state' needs a file name");
        options.refuseLogin = args.has("refuse-login");
        options.stallLogin = args.has("stall-login");
        if (options.refuseLogin && options.stallLogin)
            throw emulator::UsageError("give either --refuse-login or --stall-login");
        infoFile = args.value("info-file");
        if (args.has("no-event-log") && args.has("event-log"))
            throw emulator::UsageError("give either --event-log or --no-event-log");
        if (args.has("owned-dir")) {
            const std::string dir = args.value("owned-dir");
            std::error_code error;
            // With the error code, is_directory answers false for a missing or unreachable path,
            // so both end as a usage error. The folder is only checked here; it becomes owned
            // after the service has started.
            if (dir.empty() || !std::filesystem::is_directory(dir, error))
                throw emulator::UsageError("option '--owned-dir' needs an existing folder, not '" + dir +
                                           "'");
        }
    } catch (const emulator::UsageError& e) {
        std::cerr << "tarvo-push-emulator: " << e.what() << "\n(see tarvo-push-emulator --help)\n";
        return 2;
    }

    try {
        // "-" stands for standard output, both as the default and when given; a file of that name
        // has to be written as "./-".
        const std::string logPath = args.value("event-log", "-");
        if (!args.has("no-event-log"))
            log = logPath == "-" ? std::make_unique<emulator::EventLog>(&std::cout)
                                 : std::make_unique<emulator::EventLog>(logPath);
        // Null under --no-event-log, which is why the shutdown below tests the pointer before it
        // writes.
        options.log = log.get();

        emulator::LocalPushService service(options);
        service.start();
        // Owned once running: a failed start leaves the folder (and the
        // reason it may hold) to the one that gave it.
        if (args.has("owned-dir")) ownedDir.own(args.value("owned-dir"));
        // Asked for after start(), because a port option left out means a free port, known once
        // the service listens.
        const emulator::JsonValue where = service.describe();
        // Goes to standard error because standard output may be carrying the JSON event lines,
        // which another program may be parsing.
        std::cerr << "tarvo-push-emulator listening on " << options.address << "\n"
                  << "  registration  https://"
                  << emulator::jsonString(emulator::jsonMember(where, "registrationHost"))
                  << "/pass/register\n"
                  << "  CA bundle     " << service.caFile() << "\n"
                  << "  resolver      http://"
                  << emulator::jsonString(emulator::jsonMember(where, "resolverHost")) << "/gslb/\n"
                  << "  push server   tcp://"
                  << emulator::jsonString(emulator::jsonMember(where, "pushServerHost")) << ":"
                  << emulator::jsonString(emulator::jsonMember(where, "pushServerPort")) << "\n"
                  << "  sender API    " << emulator::jsonString(emulator::jsonMember(where, "senderApi"))
                  << "/v1/\n"
                  << "  console       " << emulator::jsonString(emulator::jsonMember(where, "senderApi"))
                  << "/\n"
                  << (options.stateFile.empty() ? "" : "  state file    " + options.stateFile + "\n")
                  << (options.refuseLogin ? "  every login will be refused (--refuse-login)\n" : "")
                  << (options.stallLogin ? "  no login will be answered (--stall-login)\n" : "")
                  << "Ctrl-C stops it." << std::endl;
        // Written after start() has returned, so a parent that waits for this file finds services
        // that already listen.
        if (!infoFile.empty()) service.writeDescription(infoFile);

        // Replaces the default action, which would end the process at once and skip service.stop()
        // and the destructors.
        std::signal(SIGINT, onStopSignal);
        std::signal(SIGTERM, onStopSignal);
        // Detached because the thread may sit in read() for as long as the parent lives, and
        // joining it would block the exit. It uses only its own buffer and the global flag.
        if (args.has("exit-with-stdin")) std::thread(watchStandardInput).detach();
        // Polled, since a signal handler may not notify a condition variable. A stop request is
        // noticed after about 100 ms at most.
        while (s_stopSignal == 0 && !s_inputEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        std::cerr << "tarvo-push-emulator: stopping" << (s_stopSignal == 0 ? " (standard input ended)" : "")
                  << std::endl;
        // Logged before stop(), while the service is still up. The signal field is 2 for SIGINT,
        // 15 for SIGTERM and 0 when standard input ended.
        if (log) {
            emulator::JsonValue fields = emulator::JsonValue::object();
            fields["signal"] = static_cast<int>(s_stopSignal);
            log->write("service.stopping", fields);
        }
        service.stop();
        // Removed so that nobody reads the addresses of a service that has stopped.
        if (!infoFile.empty()) std::remove(infoFile.c_str());
    } catch (const emulator::StateFileError& e) {
        std::cerr << "tarvo-push-emulator: " << e.what() << "\n(see tarvo-push-emulator --help)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tarvo-push-emulator: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
