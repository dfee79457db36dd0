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

// The order of the thread-exit clean-ups under MinGW-w64 (in this file, which
// every program with the library's threads links). thread_local
// objects live in emulated TLS, whose storage a pthread key's destructor
// frees at thread exit, and the C++ runtime runs their destructors from
// another pthread key's destructor; winpthreads runs key destructors in the
// order the keys were made. Left alone, the TLS key comes first (the first
// thread_local touched makes it), so the destructors would run on freed
// storage: heap corruption at the end of every thread with a thread_local
// object that owns memory. A thread-exit destructor registered before any
// thread_local is touched makes the C++ runtime's key the first one.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso);

namespace tarvo {

namespace {

void nothing(void*) {}

struct ThreadExitOrder {
    ThreadExitOrder() { __cxa_thread_atexit(&nothing, nullptr, nullptr); }
};

// Before every other static initializer of the library.
__attribute__((init_priority(101))) ThreadExitOrder s_threadExitOrder;

}  // namespace

bool processEnding() { return RtlDllShutdownInProgress() != 0; }

void joinThread(std::thread& thread) {
    if (processEnding()) {
        thread.detach();
        return;
    }
    if (HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle())))
        ::WaitForSingleObject(handle, INFINITE);
    thread.join();
}

}  // namespace tarvo
