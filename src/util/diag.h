// Diagnostic lines: the one place the library writes its soft-assertion and
// failure texts. Never standard output. diag() is also the internal hook of
// the installed tools (the emulator's lines), exported from the shared
// library though no public header declares it.
#ifndef TARVO_UTIL_DIAG_H
#define TARVO_UTIL_DIAG_H

#include <cstddef>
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

// Receives each diagnostic line (without a line end); `context` is the value
// given with it to installLineSink.
using LineSink = void (*)(const char* line, std::size_t length, void* context);

// Replaces where diagnostic lines go; nullptr restores standard error. Any
// thread; the sink is called without any lock of the library held.
void installLineSink(LineSink sink, void* context);

// Writes `line` and a line end to the diagnostics sink (standard error by
// default, or what setDiagnosticSink installed) as one whole line. Safe from
// any thread; never throws.
TARVO_API void diag(std::string_view line);

// A soft assertion: when `condition` is false, `text` is written as one
// diagnostic line and execution continues. Returns `condition`.
inline bool softAssert(bool condition, std::string_view text) {
    if (!condition) diag(text);
    return condition;
}

// Runs `step`; an exception it throws becomes one diagnostic line
// ("<what>: <text>") instead of leaving the caller. For the edges that must
// not let an exception through: the exported operations, the calls into the
// host, the tasks of the I/O thread.
template <class Step>
void guarded(std::string_view what, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        try {
            diag(std::string(what) + ": " + e.what());
        } catch (...) {
            diag(what);
        }
    } catch (...) {
        diag(what);
    }
}

}  // namespace tarvo

#endif  // TARVO_UTIL_DIAG_H
