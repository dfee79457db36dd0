// The subcommands of tarvo-push; each returns the process's exit code
// (0 done, 1 failed, 2 bad arguments).
#ifndef TARVO_CLI_COMMANDS_H
#define TARVO_CLI_COMMANDS_H

namespace cli {

// argv[0] is the subcommand's name; its options follow.
int runDemo(int argc, char** argv);
int runRegister(int argc, char** argv);
int runListen(int argc, char** argv);
int runSend(int argc, char** argv);

}  // namespace cli

#endif  // TARVO_CLI_COMMANDS_H
