// WakeSignal on Windows: a connected pair of loopback TCP sockets. The
// descriptor is the reading end, a SOCKET the host waits on with select or
// WSAPoll; raise writes one byte to the other end, clear drains it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "util/diag.h"
#include "util/wake_signal.h"

namespace tarvo {

namespace {

struct SocketPair {
    SOCKET reader = INVALID_SOCKET;
    SOCKET writer = INVALID_SOCKET;
};

void setNonBlocking(SOCKET s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}

// The pair, or both ends invalid (with the failing step in `why`).
SocketPair makePair(std::string& why) {
    SocketPair pair;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        why = "WSAStartup";
        return pair;
    }
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET) {
        why = "socket";
    } else if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
               ::listen(listener, 1) != 0 ||
               ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        why = "listen";
    } else {
        pair.writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (pair.writer == INVALID_SOCKET ||
            ::connect(pair.writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            why = "connect";
        } else {
            pair.reader = ::accept(listener, nullptr, nullptr);
            if (pair.reader == INVALID_SOCKET) why = "accept";
        }
    }
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    if (pair.reader == INVALID_SOCKET) {
        if (pair.writer != INVALID_SOCKET) ::closesocket(pair.writer);
        pair.writer = INVALID_SOCKET;
        why += ": error " + std::to_string(::WSAGetLastError());
        ::WSACleanup();
        return pair;
    }
    const BOOL on = TRUE;
    ::setsockopt(pair.writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setNonBlocking(pair.reader);
    setNonBlocking(pair.writer);
    return pair;
}

}  // namespace

WakeSignal::WakeSignal() : m_fd(-1), m_peer(-1) {
    std::string why;
    const SocketPair pair = makePair(why);
    if (pair.reader == INVALID_SOCKET) {
        diag("no descriptor for the host's loop: " + why);
        return;
    }
    // SOCKET values are kernel handles, which fit in 32 bits.
    m_fd = static_cast<int>(pair.reader);
    m_peer = static_cast<int>(pair.writer);
}

WakeSignal::~WakeSignal() {
    if (m_fd < 0) return;
    ::closesocket(static_cast<SOCKET>(m_fd));
    ::closesocket(static_cast<SOCKET>(m_peer));
    ::WSACleanup();
}

void WakeSignal::raise() {
    if (m_fd < 0) return;
    // A full socket buffer (never reached in practice) is still readable.
    const char one = 1;
    ::send(static_cast<SOCKET>(m_peer), &one, 1, 0);
}

void WakeSignal::clear() {
    if (m_fd < 0) return;
    char buffer[256];
    while (::recv(static_cast<SOCKET>(m_fd), buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace tarvo
