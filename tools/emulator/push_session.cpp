// Stream handling of one push server connection: socket I/O and the
// stream-level protocol (header, login, ping, end of stream).
#include "emulator/push_session.h"

#include <openssl/rand.h>

#include <boost/asio/write.hpp>

#include "emulator/push_login.h"
#include "emulator/push_server.h"
#include "emulator/xmpp_writer.h"

namespace emulator {
namespace {

// Runs one client connection as a chain of asynchronous reads and writes on the server's I/O
// thread. Received bytes are logged and fed to the XML reader, whose callbacks answer the stream
// header, the bind, pings and the end of the stream as the script says. Replies pass through
// write() into a queue that is sent one entry at a time. A connection ends either gently, with
// closeWhenFlushed() and a half-close followed by the client's end of file, or at once with
// abort(). Pending handlers hold a shared pointer to the session, so it must be owned by one
// before start().
std::string randomChallenge() {
    unsigned char raw[8];
    RAND_bytes(raw, sizeof raw);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // High half first, so 0x3f becomes "3f" and the 8 bytes give 16 digits.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The answers that count as an accepted login. With any other answer the session stays logged out,
// even when the credentials were right.
bool confirms(LoginAnswer answer) {
    return answer == LoginAnswer::BindResult || answer == LoginAnswer::Success ||
           answer == LoginAnswer::BindResultThenSuccess;
}

}  // namespace

PushSession::PushSession(PushServer& server, boost::asio::ip::tcp::socket socket, int id, PushScript script,
                         bool scriptFixed)
    : m_server(server),
      m_socket(std::move(socket)),
      m_id(id),
      m_script(std::move(script)),
      m_scriptFixed(scriptFixed),
      m_reader(XmppReader::Handlers{[this](const XmlElement& h) { onStreamStart(h); },
                                    [this](const XmlElement& e) { onElement(e); },
                                    [this] { onStreamEnd(); }}) {}

void PushSession::start() {
    boost::system::error_code ignored;
    // Byte-wise scripts must reach the client as separate segments.
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    doRead();
}

void PushSession::doRead() {
    m_socket.async_read_some(boost::asio::buffer(m_readBuffer),
                             [self = shared_from_this()](const boost::system::error_code& error,
                                                         std::size_t count) { self->onRead(error, count); });
}

void PushSession::onRead(const boost::system::error_code& error, std::size_t count) {
    if (m_closed) return;
    // Frozen: what the read in flight brought is never looked at, and no
    // read follows; the client's later bytes (its close too) stay unread.
    if (m_frozen) return;
    if (error) return abort();  // end of file included: the client is gone
    const std::string data(m_readBuffer.data(), count);
    m_server.update(m_id, [&](ConnectionRecord& r) { r.addReceived(data); });
    if (m_reader.error().empty() && !m_reader.feed(data.data(), data.size())) {
        const std::string why = m_reader.error();
        m_server.update(m_id, [&](ConnectionRecord& r) { r.readError = why; });
        JsonValue fields = JsonValue::object();
        fields["connection"] = m_id;
        if (!m_userId.empty()) fields["userId"] = m_userId;
        fields["reason"] = why;
        m_server.emit("connection.badInput", fields);
        write(streamErrorXml("xml-not-well-formed"));
        closeWhenFlushed();
    }
    if (!m_closed) doRead();
}

void PushSession::write(const std::string& text) {
    if (m_closed || m_frozen || m_closeWhenFlushed || text.empty()) return;
    m_server.update(m_id, [&](ConnectionRecord& r) { r.addSent(text); });
    if (m_script.bytewise) {
        for (char c : text) m_writeQueue.emplace_back(1, c);
    } else {
        m_writeQueue.push_back(text);
    }
    if (!m_writing) doWrite();
}

void PushSession::doWrite() {
    if (m_frozen) {
        m_writing = false;
        return;
    }
    if (m_writeQueue.empty()) {
        m_writing = false;
        if (m_closeWhenFlushed && !m_closed) {
            // Half-close: the client reads everything, then its end of file
            // (or its own close) ends the read loop and the session.
            boost::system::error_code ignored;
            m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            m_server.sessionEnded(m_id);
        }
        return;
    }
    m_writing = true;
    boost::asio::async_write(m_socket, boost::asio::buffer(m_writeQueue.front()),
                             [self = shared_from_this()](const boost::system::error_code& error,
                                                         std::size_t) { self->onWrite(error); });
}

void PushSession::onWrite(const boost::system::error_code& error) {
    if (m_closed) return;
    if (error) return abort();
    m_server.update(m_id, [](ConnectionRecord& r) { ++r.writes; });
    m_writeQueue.pop_front();
    doWrite();
}

void PushSession::closeWhenFlushed() {
    if (m_closed || m_closeWhenFlushed) return;
    m_closeWhenFlushed = true;
    // With nothing in flight, doWrite() finds the queue empty and half-closes now. Otherwise the
    // running chain gets there after the last entry.
    if (!m_writing) doWrite();
}

void PushSession::abort() {
    if (m_closed) return;
    // Set first, so that handlers completing after the close return without touching the socket or
    // the queue.
    m_closed = true;
    m_writeQueue.clear();
    boost::system::error_code ignored;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    // Has no effect if the half-close has already reported the end.
    m_server.sessionEnded(m_id);
    m_server.sessionClosed(m_id);
}

void PushSession::onStreamStart(const XmlElement& header) {
    // Kept in the session because onBind() checks the login against it. It is set even if the
    // script leaves the challenge out of the reply or sends no reply.
    m_challenge = m_script.challenge.empty() ? randomChallenge() : m_script.challenge;
    m_server.update(m_id, [&](ConnectionRecord& r) {
        r.headerSeen = true;
        r.header = header;
        r.challenge = m_challenge;
    });
    if (!m_script.answerHeader) return;
    XmlOut reply("stream:stream");
    reply.attr("xmlns:stream", "qz").attr("from", m_server.domain()).attr("id", "s" + std::to_string(m_id));
    reply.attr("version", "105");
    if (m_script.withChallenge) reply.attr("challenge", m_challenge);
    // The start tag alone: the stream element stays open for the whole connection, and
    // onStreamEnd() writes its end tag.
    write(reply.startTag());
    write(m_script.afterHeader);
    if (m_script.closeAfterHeader) closeWhenFlushed();
}

void PushSession::onElement(const XmlElement& element) {
    m_server.update(m_id, [&](ConnectionRecord& r) { r.addElement(element); });
    if (element.name == "bind") {
        onBind(element);
    } else if (element.name == "iq") {
        // A message that arrives before an accepted login is recorded above but not handled.
        onIq(element);
    } else if (element.name == "message" && m_loggedIn) {
        m_server.handleMessageStanza(*this, element);
    }
}

void PushSession::onStreamEnd() {
    m_server.update(m_id, [](ConnectionRecord& r) { r.streamEnded = true; });
    write("</stream:stream>");
    closeWhenFlushed();
}

void PushSession::onBind(const XmlElement& bind) {
    const LoginCheck check = checkLogin(bind, m_challenge, m_server.domain(), m_server.registry());
    m_server.update(m_id, [&](ConnectionRecord& r) {
        r.bindSeen = true;
        r.userId = check.userId;
        r.resource = check.resource;
        r.credentialsOk = check.ok;
        r.refusalReason = check.reason;
    });
    JsonValue attempt = JsonValue::object();
    attempt["connection"] = m_id;
    if (!check.userId.empty()) attempt["userId"] = check.userId;
    attempt["resource"] = check.resource;
    attempt["credentialsOk"] = check.ok;
    if (!check.reason.empty()) attempt["reason"] = check.reason;
    m_server.emit("login.attempt", attempt);
    if (!m_scriptFixed) {
        if (auto own = m_server.scriptForUser(check.userId)) m_script = *own;
    }
    const LoginAnswer answer = check.ok ? m_script.answer : m_script.refusal;
    if (check.ok && confirms(answer)) {
        m_loggedIn = true;
        m_userId = check.userId;
        m_resource = check.resource;
        m_fullJid = bind.attribute("from");
        m_server.loggedIn(m_id, m_userId, m_resource);
    }
    writeLoginAnswer(answer, bind);
    write(m_script.afterLogin);
    if (m_script.closeAfterLogin) closeWhenFlushed();
}

// The bind forms echo the request's id so that the client can match them; Success and Failure are
// separate elements without it.
void PushSession::writeLoginAnswer(LoginAnswer answer, const XmlElement& bind) {
    XmlOut reply("bind");
    reply.attr("id", bind.attribute("id"));
    switch (answer) {
        case LoginAnswer::BindResult:
        case LoginAnswer::BindResultThenSuccess:
            write(reply.attr("type", "result")
                      .attr("from", m_server.domain())
                      .attr("to", bind.attribute("from"))
                      .str());
            if (answer == LoginAnswer::BindResultThenSuccess) write(XmlOut("success").str());
            break;
        case LoginAnswer::Success:
            write(XmlOut("success").str());
            break;
        case LoginAnswer::Failure:
            write(XmlOut("failure").child(XmlOut("not-authorized")).str());
            break;
        case LoginAnswer::BindError:
            reply.attr("type", "error")
                .child(XmlOut("error").attr("type", "auth").child(XmlOut("not-authorized")));
            write(reply.str());
            break;
        case LoginAnswer::BindWithoutType:
            write(reply.str());
            break;
        case LoginAnswer::BindOtherType:
            write(reply.attr("type", "pending").str());
            break;
        case LoginAnswer::Silence:
            break;
    }
}

void PushSession::onIq(const XmlElement& iq) {
    if (!iq.child("ping")) return;
    int pings = 0;
    m_server.update(m_id, [&](ConnectionRecord& r) { pings = ++r.pings; });
    JsonValue fields = JsonValue::object();
    fields["connection"] = m_id;
    if (!m_userId.empty()) fields["userId"] = m_userId;
    fields["pings"] = pings;
    m_server.emit("ping", fields);
    if (!m_script.answerPings) return;
    write(XmlOut("iq")
              .attr("id", iq.attribute("id"))
              .attr("type", "result")
              .attr("from", m_server.domain())
              .attr("to", iq.attribute("from"))
              .str());
}

void PushSession::trigger(Fault fault) {
    switch (fault) {
        case Fault::Conflict:
            write(streamErrorXml("conflict"));
            break;
        case Fault::StreamError:
            write(streamErrorXml("system-shutdown"));
            break;
        case Fault::MultiLoginWarning:
            write(multiLoginWarningXml());
            break;
        case Fault::Garbage:
            write(garbageText());
            break;
        case Fault::Close:
            closeWhenFlushed();
            break;
        case Fault::CloseMidStanza:
            write("<message id='cut' type='push' chid='5' s='1'><s>QUJD");
            closeWhenFlushed();
            break;
        case Fault::RegistrationExpired:
            m_server.expireRegistration(m_userId);
            break;
        case Fault::Freeze:
            // A server that hangs with the connection open: the client only
            // finds out by its own deadlines. The session ends when the
            // device logs in again elsewhere or the server stops.
            if (!m_frozen) m_server.sessionFroze();
            m_frozen = true;
            m_server.update(m_id, [](ConnectionRecord& r) { r.frozen = true; });
            break;
        case Fault::SilentPings:
            m_script.answerPings = false;
            break;
    }
}

}  // namespace emulator
