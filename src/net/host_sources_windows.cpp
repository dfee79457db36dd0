// Windows sources of host changes: NotifyIpInterfaceChange for network
// changes, GetTickCount64 (runs on in sleep) against
// QueryUnbiasedInterruptTime (stops in sleep) for resumes, and path checks
// with an unconnected datagram socket. There is no sleep signal: the clock
// check alone finds a resume.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <boost/asio/post.hpp>
#include <mutex>
#include <string>

#include "net/host_sources.h"
#include "util/diag.h"

namespace xmpp {

namespace {

// The system calls back on a thread of its own; each call is posted to the
// watcher's context through a weak reference, so nothing reaches the
// watcher after the sources are gone. CancelMibChangeNotify2 waits for a
// callback that is running, so none outlives the object.
class WindowsSources : public HostSources {
public:
    WindowsSources(boost::asio::io_context& io, std::function<void()> onNetwork)
        : m_io(io), m_onNetwork(std::make_shared<std::function<void()>>(std::move(onNetwork))) {
        const DWORD result =
            ::NotifyIpInterfaceChange(AF_UNSPEC, &WindowsSources::onChange, this, FALSE, &m_notification);
        if (result != NO_ERROR) {
            m_notification = nullptr;
            tarvo::diag("network changes not watched: NotifyIpInterfaceChange: error " +
                        std::to_string(result));
        }
    }
    ~WindowsSources() override {
        if (m_notification != nullptr) ::CancelMibChangeNotify2(m_notification);
    }

private:
    static void WINAPI onChange(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
        auto* self = static_cast<WindowsSources*>(context);
        std::weak_ptr<std::function<void()>> target = self->m_onNetwork;
        boost::asio::post(self->m_io, [target] {
            if (auto onNetwork = target.lock()) (*onNetwork)();
        });
    }

    boost::asio::io_context& m_io;
    std::shared_ptr<std::function<void()>> m_onNetwork;
    HANDLE m_notification = nullptr;
};

}  // namespace

std::unique_ptr<HostSources> startHostSources(boost::asio::io_context& io, std::function<void()> onNetwork,
                                              std::function<void()>) {
    return std::make_unique<WindowsSources>(io, std::move(onNetwork));
}

ClockReading readHostClocks() {
    ClockReading reading;
    reading.boottimeNs = static_cast<std::int64_t>(::GetTickCount64()) * 1000000;
    ULONGLONG unbiased = 0;  // in 100 ns
    ::QueryUnbiasedInterruptTime(&unbiased);
    reading.monotonicNs = static_cast<std::int64_t>(unbiased) * 100;
    return reading;
}

PathCheck checkPath(const boost::asio::ip::tcp::endpoint& remote, const boost::asio::ip::address* local) {
    PathCheck check;
    const SOCKET s = ::socket(remote.protocol().family(), SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return check;
    if (local) {
        const boost::asio::ip::tcp::endpoint own(*local, 0);
        if (::bind(s, own.data(), static_cast<int>(own.size())) != 0 &&
            ::WSAGetLastError() == WSAEADDRNOTAVAIL)
            check.localAddress = false;
    }
    // A datagram socket's connect only looks the route up: nothing is sent.
    if (::connect(s, remote.data(), static_cast<int>(remote.size())) != 0) {
        const int error = ::WSAGetLastError();
        if (error == WSAENETUNREACH || error == WSAEHOSTUNREACH) check.route = false;
    }
    ::closesocket(s);
    return check;
}

}  // namespace xmpp
