// The emulator's two calls into the library's internals, answered through the
// shared library's exported interface for the installed tools (the tests link
// the internals themselves instead).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "api/settings.h"
#include "util/diag.h"

namespace tarvo {

std::shared_ptr<const PushSettings> currentSettings() {
    return std::make_shared<const PushSettings>(pushSettings());
}

void diag(DiagLevel, std::string_view line) {
    try {
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
    } catch (...) {
        // Out of memory for one line: the line is lost, the caller goes on.
    }
}

}  // namespace tarvo
