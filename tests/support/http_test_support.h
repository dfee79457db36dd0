// Shared pieces of the HTTP and emulator tests: settings restored after each case, a
// capture of diagnostic lines and the output of a shell command.
#ifndef TARVO_TESTS_SUPPORT_HTTP_TEST_SUPPORT_H
#define TARVO_TESTS_SUPPORT_HTTP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "push/transfer_options.h"
#include "tarvo/push.h"

namespace httptest {

// The options the session gives its transfers, from the settings in force.
inline tarvo::HttpOptions httpOptionsNow() { return tarvo::httpOptions(tarvo::pushSettings()); }
inline tarvo::ResolverOptions resolverOptionsNow() { return tarvo::resolverOptions(tarvo::pushSettings()); }

// What `command` writes on its standard output (empty when it cannot run).
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Every case starts from the settings in force and leaves them as found.
// Loopback requests never go through a proxy of the developer's environment.
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        m_saved = tarvo::pushSettings();
    }
    void TearDown() override {
        tarvo::setPushSettings(m_saved);
        tarvo::setDiagnosticSink(nullptr, nullptr);
    }

    template <class Change>
    void changeSettings(Change change) {
        tarvo::PushSettings settings = tarvo::pushSettings();
        change(settings);
        tarvo::setPushSettings(settings);
    }

    // Collects diagnostic lines from now until the end of the case (or the
    // next call, which starts an empty collection).
    void captureDiagnostics() {
        {
            std::lock_guard<std::mutex> lock(m_diagMutex);
            m_diagLines.clear();
        }
        tarvo::setDiagnosticSink(
            [](const char* line, std::size_t length, void* context) {
                auto* self = static_cast<SettingsFixture*>(context);
                std::lock_guard<std::mutex> lock(self->m_diagMutex);
                self->m_diagLines.emplace_back(line, length);
            },
            this);
    }
    std::vector<std::string> diagnostics() {
        std::lock_guard<std::mutex> lock(m_diagMutex);
        return m_diagLines;
    }

private:
    tarvo::PushSettings m_saved;
    std::mutex m_diagMutex;
    std::vector<std::string> m_diagLines;
};

}  // namespace httptest

#endif  // TARVO_TESTS_SUPPORT_HTTP_TEST_SUPPORT_H
