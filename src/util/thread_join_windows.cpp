// joinThread on MinGW-w64. While the process ends, the system has already
// ended every other thread and holds the loader lock, so a join from a
// static destructor would wait forever: the thread is let go instead.
// Otherwise the system thread's handle is awaited first (it is signalled
// after the thread-detach callbacks, where thread_local objects are
// destroyed), then the join frees the thread's record.
#include <pthread.h>
#include <windows.h>

#include "util/thread_join.h"

extern "C" BOOLEAN NTAPI RtlDllShutdownInProgress(void);

namespace tarvo {

void joinThread(std::thread& thread) {
    if (RtlDllShutdownInProgress()) {
        thread.detach();
        return;
    }
    if (HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle())))
        ::WaitForSingleObject(handle, INFINITE);
    thread.join();
}

}  // namespace tarvo
