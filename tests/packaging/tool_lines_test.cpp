// The emulator's diagnostic lines as the installed tools build it: linked
// against the shared library, they reach the sink the host installed with
// setDiagnosticSink, not standard error past it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/state_keeper.h"
#include "tarvo/push.h"

namespace {

struct Lines {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
};

void keepLine(const char* line, std::size_t length, void* context) {
    auto* lines = static_cast<Lines*>(context);
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->lines.emplace_back(line, length);
    lines->arrived.notify_all();
}

TEST(ToolLines, EmulatorLineReachesTheInstalledSink) {
    char pattern[] = "/tmp/tarvo-tool-lines-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder(pattern);
    Lines lines;
    tarvo::setDiagnosticSink(&keepLine, &lines);
    {
        emulator::StateKeeper keeper(
            emulator::StateFile((folder / "state.json").string()), [] { return emulator::EmulatorState(); },
            std::chrono::milliseconds(10));
        keeper.start();
        // The next write fails: its folder is gone.
        std::filesystem::remove_all(folder);
        keeper.changed();
        std::unique_lock<std::mutex> lock(lines.mutex);
        const bool seen = lines.arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const std::string& line : lines.lines)
                if (line.find("tarvo-push-emulator: ") == 0 &&
                    line.find("(trying again)") != std::string::npos)
                    return true;
            return false;
        });
        EXPECT_TRUE(seen) << "the emulator's line did not reach the sink";
    }
    tarvo::setDiagnosticSink(nullptr, nullptr);
}

}  // namespace
