// joinThread where the C++ runtime destroys thread_local objects before the
// thread ends: a plain join.
#include "util/thread_join.h"

namespace tarvo {

void joinThread(std::thread& thread) { thread.join(); }

bool processEnding() { return false; }

}  // namespace tarvo
