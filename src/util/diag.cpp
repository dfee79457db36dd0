// The diagnostics plumbing: lines go to the installed sink, standard error by
// default.
#include "util/diag.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tarvo {
namespace {

// Never destroyed: library threads may write a line while the process ends.
std::mutex& sinkMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

LineSink s_sink = nullptr;
void* s_context = nullptr;

}  // namespace

void installLineSink(LineSink sink, void* context) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    s_sink = sink;
    s_context = context;
}

void diag(std::string_view line) {
    try {
        LineSink sink;
        void* context;
        {
            std::lock_guard<std::mutex> lock(sinkMutex());
            sink = s_sink;
            context = s_context;
        }
        // The sink runs without any lock of ours, so it may call the library
        // (which may write a line itself) without deadlocking.
        if (sink) {
            sink(line.data(), line.size(), context);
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
