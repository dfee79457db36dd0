// The exported diagnostics sinks: the host's choice of where diagnostic lines
// go, plain or with their level and client, in C++ and in C, and the client
// ids the lines carry.
#include <memory>
#include <mutex>
#include <vector>

#include "api/c_bridge.h"
#include "push/push_impl.h"
#include "tarvo/push.h"
#include "tarvo/push_c.h"
#include "util/diag.h"
#include "util/thread_annotations.h"

namespace tarvo {
namespace {

static_assert(static_cast<int>(DiagLevel::Debug) == DiagnosticDebug &&
                  static_cast<int>(DiagLevel::Info) == DiagnosticInfo &&
                  static_cast<int>(DiagLevel::Warning) == DiagnosticWarning &&
                  static_cast<int>(DiagLevel::Error) == DiagnosticError,
              "one scale of levels");
static_assert(static_cast<int>(DiagLevel::Debug) == TARVO_DIAGNOSTIC_DEBUG &&
                  static_cast<int>(DiagLevel::Info) == TARVO_DIAGNOSTIC_INFO &&
                  static_cast<int>(DiagLevel::Warning) == TARVO_DIAGNOSTIC_WARNING &&
                  static_cast<int>(DiagLevel::Error) == TARVO_DIAGNOSTIC_ERROR,
              "the C scale is the C++ one");

// A host's receiver and its context, kept for the life of the process: a
// replaced receiver may still be called for a line being written. One record
// per distinct pair ever installed, so repeated installs do not grow the list.
template <class Sink>
struct SinkTarget {
    Sink sink;
    void* context;
};

template <class Sink>
SinkTarget<Sink>* keptTarget(Sink sink, void* context) {
    static Mutex s_mutex;
    static auto* s_targets PT_GUARDED_BY(s_mutex) = new std::vector<std::unique_ptr<SinkTarget<Sink>>>();
    MutexLock lock(s_mutex);
    for (const auto& target : *s_targets) {
        if (target->sink == sink && target->context == context) return target.get();
    }
    s_targets->push_back(std::unique_ptr<SinkTarget<Sink>>(new SinkTarget<Sink>{sink, context}));
    return s_targets->back().get();
}

void forwardRecord(DiagLevel level, std::uint64_t client, const char* line, std::size_t length,
                   void* context) {
    const auto* target = static_cast<const SinkTarget<DiagnosticRecordSink>*>(context);
    target->sink(static_cast<DiagnosticLevel>(level), client, line, length, target->context);
}

void forwardCRecord(DiagLevel level, std::uint64_t client, const char* line, std::size_t length,
                    void* context) {
    const auto* target = static_cast<const SinkTarget<tarvo_diagnostic_record_sink>*>(context);
    target->sink(static_cast<int>(level), client, line, length, target->context);
}

}  // namespace

void setDiagnosticSink(DiagnosticSink sink, void* context) { installLineSink(sink, context); }

void setDiagnosticRecordSink(DiagnosticRecordSink sink, void* context) {
    if (sink == nullptr) {
        installRecordSink(nullptr, nullptr);
        return;
    }
    installRecordSink(&forwardRecord, keptTarget(sink, context));
}

std::uint64_t clientId(const PushClient* client) {
    const auto* session = dynamic_cast<const PushImpl*>(client);
    return session ? session->clientId() : 0;
}

}  // namespace tarvo

extern "C" int tarvo_set_diagnostic_record_sink(tarvo_diagnostic_record_sink sink, void* context) {
    return tarvo::capi::guard([&] {
        if (sink == nullptr) {
            tarvo::installRecordSink(nullptr, nullptr);
        } else {
            tarvo::installRecordSink(&tarvo::forwardCRecord, tarvo::keptTarget(sink, context));
        }
        return TARVO_SUCCESS;
    });
}
