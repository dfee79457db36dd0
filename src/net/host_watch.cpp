// The process-wide watcher of host changes: its thread, its subscribers, the
// clock check and the coalescing of events. The sources themselves live in
// the platform's backend (host_sources.h).
#include "net/host_watch.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/host_sources.h"
#include "util/diag.h"
#include "util/thread_annotations.h"
#include "util/thread_join.h"

namespace xmpp {

namespace {
// A burst of netlink messages (an interface going down drops its addresses
// and routes one message each) becomes one change after this quiet time.
constexpr std::chrono::milliseconds kNetworkSettle(100);
// How long a subscription waits for the sources to open.
constexpr std::chrono::seconds kOpenBound(5);

std::atomic<HostWatch::ClockSource> s_clockSource{nullptr};

ClockReading readClocks() {
    HostWatch::ClockSource source = s_clockSource.load();
    return source ? source() : readHostClocks();
}

std::int64_t gapMs(const ClockReading& reading) {
    return (reading.boottimeNs - reading.monotonicNs) / 1000000;
}
}  // namespace

// The watcher's state. Subscriptions keep it alive, so one that ends after
// the process-wide owner has stopped the thread (at exit) still finds it.
class HostWatchCore : public std::enable_shared_from_this<HostWatchCore> {
public:
    struct Entry {
        boost::asio::io_context* io;
        HostWatch::Listener listener;
        const void* key;
    };

    HostWatchCore()
        : m_work(m_io.get_executor()),
          m_openedFuture(m_opened.get_future().share()),
          m_settle(m_io),
          m_clockTimer(m_io) {}

    void start() {
        std::weak_ptr<HostWatchCore> weak = shared_from_this();
        try {
            m_thread = std::thread([this, weak] {
                // Opened here so that every source lives and dies on this thread.
                tarvo::guarded("host watch sources", [&] {
                    m_sources = startHostSources(
                        m_io,
                        [weak] {
                            if (auto self = weak.lock()) self->networkEvent();
                        },
                        [weak] {
                            if (auto self = weak.lock()) self->resumeEvent();
                        });
                });
                m_opened.set_value();
                run();
                m_sources.reset();
            });
        } catch (const std::system_error& e) {
            m_opened.set_value();
            tarvo::diag(tarvo::DiagLevel::Error, std::string("host watch not started: ") + e.what());
        }
    }

    // Returns once the sources are open (or could not be), so that a change
    // made after the first subscription returns is heard. Bounded, since a
    // diagnostic sink on the watch thread may wait for the subscriber, and
    // immediate on the watch thread itself.
    void waitOpen() {
        if (std::this_thread::get_id() == m_thread.get_id()) return;
        m_openedFuture.wait_for(kOpenBound);
    }

    void stop() {
        m_work.reset();
        boost::asio::post(m_io, [this] {
            m_settle.cancel();
            m_clockTimer.cancel();
            m_sources.reset();
            m_io.stop();
        });
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            tarvo::joinThread(m_thread);
    }

    void add(Entry entry) {
        tarvo::MutexLock lock(m_mutex);
        m_entries.push_back(std::move(entry));
        if (m_entries.size() == 1) {
            auto self = shared_from_this();
            boost::asio::post(m_io, [self] { self->startClockCheck(); });
        }
    }

    void remove(const void* key) {
        tarvo::MutexLock lock(m_mutex);
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [key](const Entry& entry) { return entry.key == key; }),
                        m_entries.end());
    }

    void checkClocksNow() {
        if (!m_thread.joinable() || m_io.stopped()) return;
        auto self = shared_from_this();
        std::promise<void> done;
        boost::asio::post(m_io, [self, &done] {
            self->checkClocks();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void run() {
        for (;;) {
            try {
                m_io.run();
                return;
            } catch (const std::exception& e) {
                tarvo::diag(tarvo::DiagLevel::Error,
                            std::string("exception on the host watch thread: ") + e.what());
            } catch (...) {
                tarvo::diag(tarvo::DiagLevel::Error, "exception on the host watch thread");
            }
        }
    }

    void networkEvent() {
        if (m_settling) return;
        m_settling = true;
        m_settle.expires_after(kNetworkSettle);
        auto self = shared_from_this();
        m_settle.async_wait([self](const boost::system::error_code& error) {
            self->m_settling = false;
            if (!error) self->tell(HostChange::Network);
        });
    }

    void resumeEvent() {
        if (m_resumes.admit(readClocks().boottimeNs / 1000000)) tell(HostChange::Resume);
    }

    void startClockCheck() {
        if (m_clockRunning) return;
        m_clockRunning = true;
        m_lastGapMs = gapMs(readClocks());
        armClockCheck();
    }

    void armClockCheck() {
        m_clockTimer.expires_after(std::chrono::milliseconds(HostWatch::kClockPeriodMs));
        auto self = shared_from_this();
        m_clockTimer.async_wait([self](const boost::system::error_code& error) {
            if (error) return;
            self->checkClocks();
            bool any;
            {
                tarvo::MutexLock lock(self->m_mutex);
                any = !self->m_entries.empty();
            }
            // Nothing to tell: no wake-ups while nothing is subscribed.
            if (any) {
                self->armClockCheck();
            } else {
                self->m_clockRunning = false;
            }
        });
    }

    void checkClocks() {
        const std::int64_t gap = gapMs(readClocks());
        const bool jumped = gap - m_lastGapMs > HostWatch::kResumeGapMs;
        m_lastGapMs = gap;
        if (jumped) resumeEvent();
    }

    void tell(HostChange change) {
        std::vector<Entry> entries;
        {
            tarvo::MutexLock lock(m_mutex);
            entries = m_entries;
        }
        for (Entry& entry : entries) {
            boost::asio::post(*entry.io, [listener = std::move(entry.listener), change] {
                tarvo::guarded("host change", [&] { listener(change); });
            });
        }
    }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::promise<void> m_opened;
    std::shared_future<void> m_openedFuture;
    std::thread m_thread;
    tarvo::Mutex m_mutex;
    std::vector<Entry> m_entries GUARDED_BY(m_mutex);
    // The rest is touched on the watcher's thread only.
    std::unique_ptr<HostSources> m_sources;
    boost::asio::steady_timer m_settle;
    bool m_settling = false;
    boost::asio::steady_timer m_clockTimer;
    bool m_clockRunning = false;
    std::int64_t m_lastGapMs = 0;
    ResumeFilter m_resumes{HostWatch::kResumeCoalesceMs};
};

namespace {
// Starts the watcher on first use and stops its thread at the end of the
// process.
struct HostWatchOwner {
    tarvo::Mutex mutex;
    std::shared_ptr<HostWatchCore> core GUARDED_BY(mutex);
    bool ended GUARDED_BY(mutex) = false;

    std::shared_ptr<HostWatchCore> get() {
        tarvo::MutexLock lock(mutex);
        if (!core && !ended) {
            core = std::make_shared<HostWatchCore>();
            core->start();
        }
        return core;
    }

    ~HostWatchOwner() {
        if (tarvo::processEnding()) return;
        std::shared_ptr<HostWatchCore> last;
        {
            tarvo::MutexLock lock(mutex);
            ended = true;
            last = core;
        }
        if (last) last->stop();
    }
};

HostWatchOwner& owner() {
    static HostWatchOwner o;
    return o;
}
}  // namespace

class HostWatch::Subscription {
public:
    Subscription(std::shared_ptr<HostWatchCore> core) : m_core(std::move(core)) {}
    ~Subscription() {
        if (m_core) m_core->remove(this);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    std::shared_ptr<HostWatchCore> m_core;
};

std::shared_ptr<HostWatch::Subscription> HostWatch::subscribe(boost::asio::io_context& io,
                                                              Listener listener) {
    std::shared_ptr<HostWatchCore> core = owner().get();
    // Outside the owner's lock: whatever the sources tell the diagnostic sink
    // while they open may lead back here.
    if (core) core->waitOpen();
    auto subscription = std::make_shared<Subscription>(core);
    if (core) core->add({&io, std::move(listener), subscription.get()});
    return subscription;
}

void HostWatch::setClockSource(ClockSource source) { s_clockSource.store(source); }

void HostWatch::checkClocksNow() {
    if (auto core = owner().get()) core->checkClocksNow();
}

}  // namespace xmpp
