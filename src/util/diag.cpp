// The diagnostics sink: standard error by default, replaceable by the host.
#include "util/diag.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "tarvo/push.h"

namespace tarvo {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

DiagnosticSink s_sink = nullptr;
void* s_context = nullptr;

}  // namespace

void setDiagnosticSink(DiagnosticSink sink, void* context) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    s_sink = sink;
    s_context = context;
}

void diag(std::string_view line) {
    try {
        std::lock_guard<std::mutex> lock(sinkMutex());
        if (s_sink) {
            s_sink(line.data(), line.size(), s_context);
            return;
        }
        std::string whole(line);
        whole.push_back('\n');
        std::fwrite(whole.data(), 1, whole.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // A diagnostic must never take anything down with it.
    }
}

}  // namespace tarvo
