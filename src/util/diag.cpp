// The diagnostics plumbing: lines go to the installed sinks, standard error
// by default, with the level and client of each.
#include "util/diag.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/thread_annotations.h"

namespace tarvo {
namespace {

// Never destroyed: library threads may write a line while the process ends.
Mutex& sinkMutex() {
    static Mutex* m = new Mutex;
    return *m;
}

LineSink s_sink GUARDED_BY(sinkMutex()) = nullptr;
void* s_context GUARDED_BY(sinkMutex()) = nullptr;
RecordSink s_recordSink GUARDED_BY(sinkMutex()) = nullptr;
void* s_recordContext GUARDED_BY(sinkMutex()) = nullptr;

std::atomic<std::uint64_t> s_lastClientId{0};
thread_local std::uint64_t s_currentClient = 0;

}  // namespace

void installLineSink(LineSink sink, void* context) {
    MutexLock lock(sinkMutex());
    s_sink = sink;
    s_context = context;
}

void installRecordSink(RecordSink sink, void* context) {
    MutexLock lock(sinkMutex());
    s_recordSink = sink;
    s_recordContext = context;
}

std::uint64_t newClientId() { return ++s_lastClientId; }

std::uint64_t currentDiagClient() { return s_currentClient; }

DiagClientScope::DiagClientScope(std::uint64_t client) : m_previous(s_currentClient) {
    s_currentClient = client;
}

DiagClientScope::~DiagClientScope() { s_currentClient = m_previous; }

void diag(DiagLevel level, std::string_view line) {
    try {
        LineSink sink;
        void* context;
        RecordSink recordSink;
        void* recordContext;
        {
            MutexLock lock(sinkMutex());
            sink = s_sink;
            context = s_context;
            recordSink = s_recordSink;
            recordContext = s_recordContext;
        }
        // The sinks run without any lock of ours, so they may call the
        // library (which may write a line itself) without deadlocking. One
        // that throws does not keep the line from the other.
        if (recordSink) {
            try {
                recordSink(level, s_currentClient, line.data(), line.size(), recordContext);
            } catch (...) {
            }
        }
        if (sink) sink(line.data(), line.size(), context);
        if (sink || recordSink) return;
        std::string whole(line);
        whole.push_back('\n');
        std::fwrite(whole.data(), 1, whole.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // A diagnostic must never take anything down with it.
    }
}

}  // namespace tarvo
