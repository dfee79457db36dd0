// The bench of the fault suite: the local push service, hosts (client plus
// recording handler) provisioned as devices, and the invariants every faulty
// session must keep — valid results, one report per loss, no message lost or
// passed twice, acknowledgements, and nothing heard after the deletion.
#ifndef TARVO_TESTS_FAULTS_FAULT_BED_H
#define TARVO_TESTS_FAULTS_FAULT_BED_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "support/local_service.h"

namespace faults {

using namespace std::chrono_literals;
using testsupport::Event;

// Records every callback like RecordingHandler and then runs the host's hook
// on the thread of the callback (the I/O thread, or the caller of registerApp
// for its immediate answer).
class Recorder : public testsupport::RecordingHandler {
public:
    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override;
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override;
    void onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& reg) override;
    void onUnregisterApp(int result, const tarvo::PushError& error) override;
    void onMessage(const tarvo::TarvoMessage& message) override;
    void onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) override;
    void onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) override;
    void onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) override;
    void onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) override;

    // Installs the hook; may be called while callbacks arrive (a callback
    // already under way may still run the previous hook).
    void setHook(std::function<void(const Event&)> hook) {
        std::atomic_store(&m_hook,
                          std::make_shared<const std::function<void(const Event&)>>(std::move(hook)));
    }

private:
    void after(const Event& e) {
        const auto hook = std::atomic_load(&m_hook);
        if (hook && *hook) (*hook)(e);
    }
    std::shared_ptr<const std::function<void(const Event&)>> m_hook;
};

// One host application: its client, its handler and the records it keeps
// between logins, as a device the push service knows.
struct Host {
    std::string user;
    tarvo::PushAppInfo app;
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;
    Recorder handler;
    tarvo::PushClient* client = nullptr;
    // Ids of messages a test wrote itself (the server's record lacks them).
    std::vector<std::string> handWritten;

    // Records the ids FaultBed::push() got back as written to this host's
    // user; any thread. The bench keeps every one: the server's history
    // holds only its newest writes.
    void addWritten(const std::vector<std::string>& ids);
    bool wasWritten(const std::string& id);

    // The message ids onMessage has seen, in order (repeats included).
    std::vector<std::string> seenIds();
    // The connection events (a = connected, b = result), in order.
    std::vector<Event> connectionEvents();

private:
    std::mutex m_writtenLock;
    std::unordered_set<std::string> m_written;
};

// Collects the library's diagnostic lines (process-wide sink: one at a time).
using DiagnosticLines = testsupport::DiagnosticLog;

using testsupport::drainIo;
using testsupport::eventually;

// The fixture: the service on loopback with short timers, and hosts made by
// addHost(). TearDown ends every host still alive and checks the invariants.
class FaultBed : public ::testing::Test {
protected:
    FaultBed();
    void TearDown() override;

    // A device provisioned in the registry and a client with its handler.
    Host& addHost();

    // login() with the host's records; the connection event it brings.
    Event login(Host& host);
    // registerApp(), keeping the record; false unless it succeeded.
    bool registerApp(Host& host);
    // Logs in and registers the application when it has no record yet.
    bool connect(Host& host);
    // The next connection event after the first `seen`, within the limit
    // (an Event with an empty name when none came).
    Event nextConnection(Host& host, std::size_t seen, std::chrono::milliseconds limit = 10s);

    // Sends `count` messages to the host's user; the ids the server wrote.
    std::vector<std::string> push(Host& host, int count, const std::string& tag = "m");
    // Until every id has reached onMessage / the server's acknowledgements.
    bool waitSeen(Host& host, const std::vector<std::string>& ids, std::chrono::milliseconds limit = 10s);
    bool waitAcked(Host& host, const std::vector<std::string>& ids, std::chrono::milliseconds limit = 10s);
    // Until every push server connection of the host's user is closed.
    bool waitAllClosed(Host& host, std::chrono::milliseconds limit = 5s);

    // The invariants of a session that is over or still going: every result
    // on its scale, connection reports alternating (never "connected" twice
    // in a row), no message passed twice, none the server did not write.
    void checkInvariants(Host& host);
    // Logs out when connected, destroys the client with its handler still
    // installed, and checks that nothing is heard once the deletion ran.
    void finish(Host& host);
    // From now on the diagnostic sink calls the library on every line, as
    // its contract allows: the host's isConnected() and topics(), and
    // pushSettings(). Ends when the host's client is destroyed.
    void sinkCallsLibrary(Host& host);

    testsupport::LocalService& service() { return m_service; }
    emulator::PushServer& server() { return m_service.push(); }

    DiagnosticLines m_diag;
    // The client the sink calls (sinkCallsLibrary), and the sink calls
    // under way, so that the client is destroyed only once none uses it.
    std::atomic<tarvo::PushClient*> m_sinkClient{nullptr};
    std::atomic<int> m_sinkCalls{0};
    testsupport::LocalService m_service;
    std::vector<std::unique_ptr<Host>> m_hosts;
};

}  // namespace faults

#endif  // TARVO_TESTS_FAULTS_FAULT_BED_H
