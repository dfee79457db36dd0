// The loaded library's version, fixed when the library is built from the
// project version (the same text as the header's TARVO_PUSH_VERSION_STRING).
#include "tarvo/version.h"

namespace tarvo {

const char* version() { return TARVO_PUSH_VERSION_STRING; }

}  // namespace tarvo
