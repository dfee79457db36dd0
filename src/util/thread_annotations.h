// The locking rules written where the compiler checks them: clang's
// thread-safety attributes (empty on other compilers), and a mutex and a
// scoped lock that carry them (the standard library's carry none).
#ifndef TARVO_UTIL_THREAD_ANNOTATIONS_H
#define TARVO_UTIL_THREAD_ANNOTATIONS_H

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVO_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (Mutex) or holds or releases one for a scope
// (MutexLock, MutexUnlock).
#define CAPABILITY(x) TARVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARVO_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held (PT_: the pointee).
#define GUARDED_BY(x) TARVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARVO_THREAD_ANNOTATION(pt_guarded_by(x))
// The fixed order of two locks: the annotated one is taken before (after) them.
#define ACQUIRED_BEFORE(...) TARVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the locks held (REQUIRES) or not held (EXCLUDES).
#define REQUIRES(...) TARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes (releases) the locks and returns with them held (free).
#define ACQUIRE(...) TARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns the lock named in the argument.
#define RETURN_CAPABILITY(x) TARVO_THREAD_ANNOTATION(lock_returned(x))
// A function that fails unless the lock is held: tells the analysis it is.
#define ASSERT_CAPABILITY(x) TARVO_THREAD_ANNOTATION(assert_capability(x))
// A function whose locking the analysis cannot follow; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarvo {

// A std::mutex the analysis knows as a lock. Not recursive.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    // For code the analysis cannot see into (a lambda run while the lock is
    // held, e.g. a wait predicate): states that the caller holds the lock.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds a Mutex from construction to destruction, like std::unique_lock:
// unlock() and lock() release and take it again within the scope, and
// native() is the std::unique_lock a std::condition_variable waits with (the
// wait gives the lock up and has it again when it returns, so for the
// analysis the lock stays held).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { m_lock.lock(); }
    void unlock() RELEASE() { m_lock.unlock(); }

    std::unique_lock<std::mutex>& native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

// Releases a Mutex the caller holds (a REQUIRES function's) for its scope
// and takes it again at the end, also when the scope is left by an exception.
class SCOPED_CAPABILITY MutexUnlock {
public:
    explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : m_mutex(mutex) { m_mutex.unlock(); }
    ~MutexUnlock() RELEASE() { m_mutex.lock(); }
    MutexUnlock(const MutexUnlock&) = delete;
    MutexUnlock& operator=(const MutexUnlock&) = delete;

private:
    Mutex& m_mutex;
};

}  // namespace tarvo

#endif  // TARVO_UTIL_THREAD_ANNOTATIONS_H
