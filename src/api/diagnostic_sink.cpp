// The exported diagnostics sink: the host's choice of where diagnostic lines go.
#include "tarvo/push.h"
#include "util/diag.h"

namespace tarvo {

void setDiagnosticSink(DiagnosticSink sink, void* context) { installLineSink(sink, context); }

}  // namespace tarvo
