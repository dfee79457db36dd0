// Diagnostic lines: the one place the library writes its soft-assertion and
// failure texts. Never standard output.
#ifndef TARVO_UTIL_DIAG_H
#define TARVO_UTIL_DIAG_H

#include <string_view>

namespace tarvo {

// Writes `line` and a line end to the diagnostics sink (standard error by
// default) as one whole line. Safe from any thread; never throws.
void diag(std::string_view line);

// A soft assertion: when `condition` is false, `text` is written as one
// diagnostic line and execution continues. Returns `condition`.
inline bool softAssert(bool condition, std::string_view text) {
    if (!condition) diag(text);
    return condition;
}

}  // namespace tarvo

#endif  // TARVO_UTIL_DIAG_H
