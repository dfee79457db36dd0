// The process-wide I/O service and its thread.
#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <vector>

#include "net/connection.h"
#include "util/diag.h"

namespace xmpp {

// Owns the current instance and the ones stopped from their own thread, which
// are joined and freed by another thread later (the next instance() or the end
// of the process): no thread ever joins itself.
struct ServiceRegistry {
    std::mutex mutex;
    std::atomic<ConnectionService*> current{nullptr};
    std::vector<ConnectionService*> retired;

    void reapRetired(std::unique_lock<std::mutex>& lock) {
        std::vector<ConnectionService*> reap;
        reap.swap(retired);
        lock.unlock();
        for (ConnectionService* service : reap) {
            if (service->m_thread && service->m_thread->joinable()) service->m_thread->join();
            delete service;
        }
        lock.lock();
    }

    ~ServiceRegistry() {
        ConnectionService::destroyInstance();
        std::unique_lock<std::mutex> lock(mutex);
        reapRetired(lock);
    }
};

namespace {
ServiceRegistry& registry() {
    // OpenSSL is brought up before the registry exists, so that its clean-up
    // at exit runs after the registry has joined the I/O thread, which may
    // still hold OpenSSL state of its own. It is brought up whole (the
    // configuration libcurl asks for at its first transfer included) on the
    // thread that first needs the I/O service: done later on the I/O thread,
    // the one-time set-up leaves that thread state OpenSSL never releases.
    static const bool crypto =
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1;
    (void)crypto;
    static ServiceRegistry r;
    return r;
}
}  // namespace

ConnectionService::ConnectionService()
    : m_work(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          m_ioService.get_executor())) {
    m_thread = std::make_shared<std::thread>([this] { run(); });
    m_threadId = m_thread->get_id();
}

ConnectionService::~ConnectionService() = default;

void ConnectionService::run() {
    for (;;) {
        try {
            m_ioService.run();
            return;
        } catch (const std::exception& e) {
            tarvo::diag(std::string("exception on the I/O thread: ") + e.what());
        } catch (...) {
            tarvo::diag("exception on the I/O thread");
        }
    }
}

ConnectionService* ConnectionService::instance() {
    ServiceRegistry& r = registry();
    ConnectionService* service = r.current.load(std::memory_order_acquire);
    if (service) return service;
    std::unique_lock<std::mutex> lock(r.mutex);
    service = r.current.load(std::memory_order_relaxed);
    if (!service) {
        r.reapRetired(lock);
        service = r.current.load(std::memory_order_relaxed);
        if (!service) {
            service = new ConnectionService();
            r.current.store(service, std::memory_order_release);
        }
    }
    return service;
}

void ConnectionService::destroyInstance() {
    ServiceRegistry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    ConnectionService* service = r.current.exchange(nullptr);
    if (!service) return;
    service->m_work.reset();
    if (service->onIoThread()) {
        service->m_ioService.stop();
        r.retired.push_back(service);
        return;
    }
    // Tasks already queued (the deletion of a destroyed client among them)
    // still run; the loop stops right after them, even while sockets wait.
    boost::asio::post(service->m_ioService, [service] { service->m_ioService.stop(); });
    lock.unlock();
    if (service->m_thread && service->m_thread->joinable()) service->m_thread->join();
    delete service;
}

}  // namespace xmpp
