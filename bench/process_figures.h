// What /proc and getrusage say about the calling process: resident memory,
// threads, wakeups of its threads, CPU time; and the descriptor limit raised
// to what a run needs.
#ifndef TARVO_BENCH_PROCESS_FIGURES_H
#define TARVO_BENCH_PROCESS_FIGURES_H

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number after "name" in a /proc status text (kB for memory fields).
inline long statusField(const std::string& status, const char* name) {
    const auto at = status.find(name);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(name));
}

// CPU time and context switches of every thread of the process but the
// calling one, threads that ended included: the kernel adds an ended
// thread's figures to the process's (getrusage RUSAGE_SELF,
// CLOCK_PROCESS_CPUTIME_ID), which a sum over /proc/self/task would lose.
struct OtherThreads {
    long long cpuNs = 0;
    long voluntary = 0;
    long involuntary = 0;
};

inline OtherThreads otherThreads() {
    // The calling thread first: what it spends between the two reads then
    // counts (a few hundred ns) instead of making the difference negative.
    rusage process{}, self{};
    getrusage(RUSAGE_THREAD, &self);
    getrusage(RUSAGE_SELF, &process);
    timespec all{}, mine{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &mine);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all);
    OtherThreads o;
    o.cpuNs = (all.tv_sec - mine.tv_sec) * 1000000000LL + (all.tv_nsec - mine.tv_nsec);
    o.voluntary = process.ru_nvcsw - self.ru_nvcsw;
    o.involuntary = process.ru_nivcsw - self.ru_nivcsw;
    return o;
}

struct ProcessFigures {
    long rssKb = 0;
    long rssAnonKb = 0;
    int threads = 0;
    // Voluntary context switches (a thread blocked, then woken) of each
    // live thread but the main one, which only waits for the measurement.
    std::map<std::string, long> switches;
    // The same and CPU time over every thread but the caller (the main one),
    // ended threads included.
    OtherThreads others;

    // Wakeups since `before` of every thread but the main one, those that
    // ended in between included.
    long wakeupsSince(const ProcessFigures& before) const {
        return others.voluntary - before.others.voluntary;
    }
};

// Call it on the main thread: `others` leaves out the calling thread.
inline ProcessFigures processFigures() {
    ProcessFigures f;
    f.others = otherThreads();
    const std::string status = readText("/proc/self/status");
    f.rssKb = statusField(status, "VmRSS:");
    f.rssAnonKb = statusField(status, "RssAnon:");
    f.threads = static_cast<int>(statusField(status, "Threads:"));
    const std::string self = std::to_string(::getpid());
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.' || self == e->d_name) continue;
            const std::string task = readText(std::string("/proc/self/task/") + e->d_name + "/status");
            f.switches[e->d_name] = statusField(task, "voluntary_ctxt_switches:");
        }
        ::closedir(dir);
    }
    return f;
}

// CPU time (user + system) of all threads of the process, in microseconds.
inline long long processCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// Raises the soft descriptor limit to at least `needed` (up to the hard
// limit); false, after saying why, when the hard limit is lower.
inline bool raiseDescriptorLimit(long needed, const char* who) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("getrlimit");
        return false;
    }
    if (static_cast<long>(limit.rlim_cur) >= needed) return true;
    if (limit.rlim_max != RLIM_INFINITY && static_cast<long>(limit.rlim_max) < needed) {
        std::fprintf(stderr,
                     "%s: needs %ld file descriptors, but the hard limit (RLIMIT_NOFILE) is %ld; raise it "
                     "(ulimit -Hn %ld as root) or ask for fewer clients\n",
                     who, needed, static_cast<long>(limit.rlim_max), needed);
        return false;
    }
    limit.rlim_cur = static_cast<rlim_t>(needed);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "%s: cannot raise the descriptor limit to %ld: %s\n", who, needed,
                     std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace bench

#endif  // TARVO_BENCH_PROCESS_FIGURES_H
