// The process-wide I/O service: its threads, one io_context each, and the
// registry that starts, stops and joins them.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "net/connection.h"
#include "net/openssl_startup.h"
#include "util/diag.h"
#include "util/thread_annotations.h"
#include "util/thread_join.h"

namespace xmpp {

// Owns the current instance and the ones stopped from one of their own
// threads, which are joined and freed later by a thread that is not theirs
// (the next instance() or destroyInstance, or the end of the process): no
// thread ever joins itself.
struct ServiceRegistry {
    tarvo::Mutex mutex;
    std::atomic<ConnectionService*> current{nullptr};
    std::vector<ConnectionService*> retired GUARDED_BY(mutex);

    // Joins and frees the retired services, except one that the calling
    // thread belongs to: that one stays for a later call from elsewhere.
    // Unlocks `mutex` while it joins.
    void reapRetired() REQUIRES(mutex) {
        std::vector<ConnectionService*> reap;
        reap.swap(retired);
        auto own = std::partition(reap.begin(), reap.end(),
                                  [](ConnectionService* service) { return !service->onIoThread(); });
        retired.assign(own, reap.end());
        reap.erase(own, reap.end());
        if (reap.empty()) return;
        const tarvo::MutexUnlock unlocked(mutex);
        for (ConnectionService* service : reap) {
            service->join();
            delete service;
        }
    }

    ~ServiceRegistry() {
        if (tarvo::processEnding()) return;
        ConnectionService::destroyInstance();
        tarvo::MutexLock lock(mutex);
        reapRetired();
    }
};

namespace {
ServiceRegistry& registry() {
    // OpenSSL comes up before the registry exists, so that its clean-up at
    // exit runs after the registry has joined the I/O threads, which may
    // still hold OpenSSL state of their own (see openssl_startup.h).
    startOpenSsl();
    static ServiceRegistry r;
    return r;
}
}  // namespace

ConnectionService::Worker::Worker() : work(io.get_executor()) {}

ConnectionService::ConnectionService(int threads) {
    const int count = std::min(std::max(threads, 1), kMaxThreads);
    m_workers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        try {
            worker->thread = std::thread([w = worker.get()] { run(*w); });
        } catch (const std::system_error& e) {
            // A service with fewer threads still serves every client.
            if (m_workers.empty()) throw;
            tarvo::diag(tarvo::DiagLevel::Error, std::string("I/O thread not started: ") + e.what());
            break;
        }
        worker->id = worker->thread.get_id();
        m_workers.push_back(std::move(worker));
    }
}

ConnectionService::~ConnectionService() = default;

void ConnectionService::run(Worker& worker) {
    for (;;) {
        try {
            worker.io.run();
            return;
        } catch (const std::exception& e) {
            tarvo::diag(tarvo::DiagLevel::Error, std::string("exception on the I/O thread: ") + e.what());
        } catch (...) {
            tarvo::diag(tarvo::DiagLevel::Error, "exception on the I/O thread");
        }
    }
}

boost::asio::io_context& ConnectionService::pick() {
    const std::size_t turn = m_next.fetch_add(1, std::memory_order_relaxed);
    return m_workers[turn % m_workers.size()]->io;
}

bool ConnectionService::onIoThread() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& worker : m_workers)
        if (worker->id == self) return true;
    return false;
}

void ConnectionService::stop() {
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& worker : m_workers) {
        worker->work.reset();
        if (worker->id == self) {
            worker->io.stop();
        } else {
            // Tasks already queued (the deletion of a destroyed client among
            // them) still run; the loop stops right after them, even while
            // sockets wait.
            boost::asio::io_context* io = &worker->io;
            boost::asio::post(*io, [io] { io->stop(); });
        }
    }
}

void ConnectionService::join() {
    for (const auto& worker : m_workers)
        if (worker->thread.joinable()) tarvo::joinThread(worker->thread);
}

ConnectionService* ConnectionService::instance(int threads) {
    ServiceRegistry& r = registry();
    ConnectionService* service = r.current.load(std::memory_order_acquire);
    if (service) return service;
    tarvo::MutexLock lock(r.mutex);
    service = r.current.load(std::memory_order_relaxed);
    if (!service) {
        r.reapRetired();
        service = r.current.load(std::memory_order_relaxed);
        if (!service) {
            service = new ConnectionService(threads);
            r.current.store(service, std::memory_order_release);
        }
    }
    return service;
}

void ConnectionService::destroyInstance() {
    ServiceRegistry& r = registry();
    tarvo::MutexLock lock(r.mutex);
    ConnectionService* service = r.current.exchange(nullptr);
    if (service) {
        service->stop();
        if (service->onIoThread()) {
            r.retired.push_back(service);
            return;
        }
        lock.unlock();
        service->join();
        delete service;
        lock.lock();
    }
    r.reapRetired();
}

}  // namespace xmpp
