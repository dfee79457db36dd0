// Joining a thread so that its thread_local objects are gone when the join
// returns: one backend file per platform.
#ifndef TARVO_UTIL_THREAD_JOIN_H
#define TARVO_UTIL_THREAD_JOIN_H

#include <thread>

namespace tarvo {

// Joins `thread` (joinable, and not the calling thread): on return the
// thread has ended. On Windows, while the process ends (the system has
// already ended the thread), the thread is detached instead, since a join
// there would wait forever.
void joinThread(std::thread& thread);

// True while the process ends with the library's threads already gone (on
// Windows, where the system ends every other thread before static objects
// are destroyed): a static destructor then leaves the threads' state alone,
// since a lock one of them held would never be released. Always false on
// Linux, where the threads still run at that point.
bool processEnding();

}  // namespace tarvo

#endif  // TARVO_UTIL_THREAD_JOIN_H
