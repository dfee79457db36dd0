// One client connection of the emulator's push server: reads the stream,
// answers header, login and pings as its script says, and writes in order.
#ifndef TARVO_EMULATOR_PUSH_SESSION_H
#define TARVO_EMULATOR_PUSH_SESSION_H

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <memory>
#include <string>

#include "emulator/push_records.h"
#include "emulator/xmpp_reader.h"

namespace emulator {

class PushServer;

// Lives on the server's I/O thread only: every member function must run
// there. Pending reads and writes hold a shared reference, so the session
// lives until its socket is closed and its operations have finished. The
// server keeps it in its table of live sessions until it closes.
class PushSession : public std::enable_shared_from_this<PushSession> {
public:
    PushSession(PushServer& server, boost::asio::ip::tcp::socket socket, int id, PushScript script,
                bool scriptFixed);

    void start();
    // Queues raw text (split into single bytes when the script says so).
    void write(const std::string& text);
    // Closes once everything queued so far has been written.
    void closeWhenFlushed();
    // Closes the socket now; queued text is dropped.
    void abort();
    void trigger(Fault fault);

    int id() const { return m_id; }
    // Under the freeze fault: open, but deaf and mute until it is aborted.
    bool frozen() const { return m_frozen; }
    bool loggedIn() const { return m_loggedIn; }
    const std::string& userId() const { return m_userId; }
    const std::string& resource() const { return m_resource; }
    const std::string& fullJid() const { return m_fullJid; }

private:
    void doRead();
    void onRead(const boost::system::error_code& error, std::size_t count);
    void doWrite();
    void onWrite(const boost::system::error_code& error);

    void onStreamStart(const XmlElement& header);
    void onElement(const XmlElement& element);
    void onStreamEnd();
    void onBind(const XmlElement& bind);
    void onIq(const XmlElement& iq);
    void writeLoginAnswer(LoginAnswer answer, const XmlElement& bind);

    PushServer& m_server;
    boost::asio::ip::tcp::socket m_socket;
    const int m_id;
    PushScript m_script;
    // A next-connection script is not replaced by the user's script at login.
    const bool m_scriptFixed;
    XmppReader m_reader;
    std::array<char, 8192> m_readBuffer;
    std::deque<std::string> m_writeQueue;
    bool m_writing = false;
    bool m_closeWhenFlushed = false;
    bool m_closed = false;
    bool m_frozen = false;
    std::string m_challenge;
    bool m_loggedIn = false;
    std::string m_userId;
    std::string m_resource;
    std::string m_fullJid;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_SESSION_H
