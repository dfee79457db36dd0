// Diagnostic lines: the one place the library writes its soft-assertion and
// failure texts. Never standard output. diag() is also the internal hook of
// the installed tools (the emulator's lines), exported from the shared
// library though no public header declares it.
#ifndef TARVO_UTIL_DIAG_H
#define TARVO_UTIL_DIAG_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "tarvo/export.h"

namespace tarvo {

// The fixed texts of the diagnostic lines that hosts and their log readers
// match on, each named once: a step that reported failure ("false"), a step
// that did not complete ("done"), a call that returned failure ("ret"), an
// action that was not sent.
inline constexpr std::string_view kDiagFalse = "false";
inline constexpr std::string_view kDiagDone = "done";
inline constexpr std::string_view kDiagRet = "ret";
inline constexpr std::string_view kDiagActionNotSent = "action not sent";

// How much a line matters, lowest first; the values are those of the
// exported DiagnosticLevel. A call site that names no level writes
// kDiagDefaultLevel.
enum class DiagLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3 };
inline constexpr DiagLevel kDiagDefaultLevel = DiagLevel::Warning;

// Receives each diagnostic line (without a line end); `context` is the value
// given with it to installLineSink.
using LineSink = void (*)(const char* line, std::size_t length, void* context);
// Receives each line with its level and the id of the client it concerns
// (0 for none); `context` is the value given with it to installRecordSink.
using RecordSink = void (*)(DiagLevel level, std::uint64_t client, const char* line, std::size_t length,
                            void* context);

// Replace where diagnostic lines go; nullptr uninstalls. Each installed sink
// gets every line; standard error gets them while neither is installed. Any
// thread; the sinks are called without any lock of the library held.
void installLineSink(LineSink sink, void* context);
void installRecordSink(RecordSink sink, void* context);

// A new client id: 1, 2, 3, ... in the order of the calls (any thread);
// never 0, never given twice in a process.
std::uint64_t newClientId();

// The client the lines written on the calling thread concern (0: none).
std::uint64_t currentDiagClient();

// While it lives, the lines written on this thread concern `client`; the
// client before it is restored when it goes, so scopes nest (a callback of
// one client calling an operation of another). Opened where a client's work
// starts running: its exported operations, its posted tasks, timers and
// transfer outcomes, its stream's connection events.
class DiagClientScope {
public:
    explicit DiagClientScope(std::uint64_t client);
    ~DiagClientScope();
    DiagClientScope(const DiagClientScope&) = delete;
    DiagClientScope& operator=(const DiagClientScope&) = delete;

private:
    std::uint64_t m_previous;
};

// Writes `line` and a line end to the diagnostics sinks (standard error by
// default) as one whole line, at `level`, for the client of the calling
// thread's scope. Safe from any thread; never throws.
TARVO_API void diag(DiagLevel level, std::string_view line);
inline void diag(std::string_view line) { diag(kDiagDefaultLevel, line); }

// A soft assertion: when `condition` is false, `text` is written as one
// diagnostic line and execution continues. Returns `condition`.
inline bool softAssert(bool condition, std::string_view text) {
    if (!condition) diag(text);
    return condition;
}

// Runs `step`; an exception it throws becomes one diagnostic line
// ("<what>: <text>", level Error) instead of leaving the caller. For the edges that must
// not let an exception through: the exported operations, the calls into the
// host, the tasks of the I/O thread.
template <class Step>
void guarded(std::string_view what, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        try {
            diag(DiagLevel::Error, std::string(what) + ": " + e.what());
        } catch (...) {
            diag(DiagLevel::Error, what);
        }
    } catch (...) {
        diag(DiagLevel::Error, what);
    }
}

}  // namespace tarvo

#endif  // TARVO_UTIL_DIAG_H
