// tarvo-push: a command-line host of the push client library, and a demo of
// the whole road against an in-process local push service.
#include <curl/curl.h>

#include <cstring>
#include <iostream>
#include <string>

#include "commands.h"
#include "tarvo/version.h"

namespace {

// Picks the command named by the first argument and hands it the remaining ones. Help and version
// are answered before any library setup; the exit code otherwise comes from the command. Usage
// goes to standard output when asked for and to standard error after a mistake.
const char* kUsage =
    "usage: tarvo-push <command> [options]\n"
    "\n"
    "commands:\n"
    "  demo      start a local push service in this process and go the whole road against it\n"
    "  register  register this device with a registration service; prints the login record (JSON)\n"
    "  listen    log in with a stored login record and print every delivered message as JSON\n"
    "  send      post a message to a local push service's sender API\n"
    "\n"
    "'tarvo-push <command> --help' tells the options of a command;\n"
    "'tarvo-push --version' the version of the library it runs with.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "tarvo-push: a command is required\n\n" << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "tarvo-push " << tarvo::version() << "\n";
        return 0;
    }
    // Done once, before a command can start threads, because libcurl's global setup is not
    // thread-safe in every version.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Stays 2, the code for wrong usage, when no command matches.
    int code = 2;
    if (command == "demo") {
        // Shifts the arguments by one, so the command's name takes the place of the program name:
        // "tarvo-push demo --help" arrives as "demo --help" with a count of 2.
        code = cli::runDemo(argc - 1, argv + 1);
    } else if (command == "register") {
        code = cli::runRegister(argc - 1, argv + 1);
    } else if (command == "listen") {
        code = cli::runListen(argc - 1, argv + 1);
    } else if (command == "send") {
        code = cli::runSend(argc - 1, argv + 1);
    } else {
        std::cerr << "tarvo-push: unknown command '" << command << "'\n\n" << kUsage;
    }
    return code;
}
