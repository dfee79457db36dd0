// The web console's files, compiled into the emulator by a build step
// (console/embed.cmake) so that the sender API serves them as they are.
#ifndef TARVO_EMULATOR_CONSOLE_ASSETS_H
#define TARVO_EMULATOR_CONSOLE_ASSETS_H

#include <cstddef>

namespace emulator {

// One file: its path under the API's root ("/index.html") and its bytes.
struct ConsoleAsset {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

// Every file, sorted by path; `count` gets their number.
const ConsoleAsset* consoleAssets(std::size_t& count);

}  // namespace emulator

#endif  // TARVO_EMULATOR_CONSOLE_ASSETS_H
