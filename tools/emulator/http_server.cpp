// The Beast-based HTTP/HTTPS server core of the emulator's web services, and
// the form decoding they share.
#include "emulator/http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "emulator/accept_backoff.h"
#include "emulator/json_text.h"

namespace emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// An idle or stuck client never holds a connection longer than this.
constexpr std::chrono::seconds kIoTimeout(30);

// Lets the server keep plain and TLS sessions in one list and close them without knowing the
// stream type.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void close() = 0;
};

// The reply to a request the parser refused, with the JSON error body every
// refused request of the emulator carries; nullopt when the client simply
// went away (closed mid-request), which needs none.
std::optional<HttpReply> refusal(const beast::error_code& ec) {
    // Only errors of Beast's HTTP category describe a bad request. Socket, TLS and timeout errors
    // belong to other categories and leave nobody to answer.
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::need_more || ec == http::error::need_buffer)
        return std::nullopt;
    HttpReply reply;
    // These are the default limits of Beast's request parser, which applies because the session
    // reads straight into a message; the texts must change if the limits are ever set explicitly.
    if (ec == http::error::body_limit) {
        reply.status = 413;
        reply.body = "the request body is larger than 1 MiB";
    } else if (ec == http::error::header_limit) {
        reply.status = 431;
        reply.body = "the request header is larger than 8 KiB";
    } else {
        reply.status = 400;
        reply.body = "malformed HTTP request: " + ec.message();
    }
    // The plain text is copied into the object before reply.body is overwritten with the
    // serialized line.
    JsonValue body = JsonValue::object();
    body["error"] = reply.body;
    reply.body = jsonLine(body) + "\n";
    return reply;
}

}  // namespace

struct HttpServer::Impl {
    Handler handler;
    std::unique_ptr<asio::ssl::context> tls;
    // Declared after what sessions use: pending handlers (and the sessions
    // they own) are destroyed with the context, before the rest.
    asio::io_context io;
    // Built on io, so it has to be declared after it; the same holds for acceptPause.
    tcp::acceptor acceptor{io};
    // Weak pointers, so the list does not keep a finished session alive: a session is owned by the
    // handler of its pending operation.
    std::list<std::weak_ptr<SessionBase>> sessions;  // I/O thread only
    std::thread thread;
    std::mutex startMutex;
    bool started = false;
    // Atomic because port() reads it without startMutex. It is 0 until start() has bound the
    // listener and keeps its value after stop().
    std::atomic<std::uint16_t> port{0};
    AcceptBackoff backoff{"HTTP server"};
    asio::steady_timer acceptPause{io};

    void doAccept();
    void onAccept(const beast::error_code& ec, tcp::socket socket);
    void closeAll();

    // An exception that got past this point would leave io.run() and terminate the process, since
    // nothing on the I/O thread catches it.
    HttpReply handle(const HttpRequestInfo& request) {
        try {
            return handler(request);
        } catch (const std::exception& e) {
            HttpReply reply;
            reply.status = 500;
            reply.contentType = "text/plain";
            reply.body = e.what();
            return reply;
        }
    }
};

namespace {

template <class Stream>
Stream makeStream(tcp::socket&& socket, asio::ssl::context* tls) {
    // Chosen at compile time because the two streams take different constructor arguments. For
    // plain HTTP the context pointer is null and is not touched.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        return Stream(std::move(socket), *tls);
    } else {
        return Stream(std::move(socket));
    }
}

// One connection: (TLS handshake,) then request, optional delay, reply, for
// as long as the client keeps the connection alive.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    // The timer takes its executor from m_stream, so m_stream must stay declared before m_timer.
    Session(tcp::socket&& socket, HttpServer::Impl& owner)
        : m_stream(makeStream<Stream>(std::move(socket), owner.tls.get())),
          m_timer(m_stream.get_executor()),
          m_owner(owner) {}

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the session.
    void run() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(m_stream).expires_after(kIoTimeout);
            m_stream.async_handshake(
                asio::ssl::stream_base::server,
                beast::bind_front_handler(&Session::onHandshake, this->shared_from_this()));
        } else {
            doRead();
        }
    }

    // Runs on the I/O thread and may be called more than once. Pending operations end with an
    // error, but a handler already queued with success still runs, which is why the handlers also
    // test m_closed.
    void close() override {
        m_closed = true;
        m_timer.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().close(ignored);
    }

private:
    void onHandshake(const beast::error_code& ec) {
        // Returning without starting another operation releases the last reference, which destroys
        // the session and closes its socket.
        if (ec || m_closed) return;
        doRead();
    }

    void doRead() {
        // The message must be empty before each read, or fields of the previous request would
        // remain. m_buffer is kept on purpose: it may already hold the start of the client's next
        // request.
        m_request = {};
        beast::get_lowest_layer(m_stream).expires_after(kIoTimeout);
        http::async_read(m_stream, m_buffer, m_request,
                         beast::bind_front_handler(&Session::onRead, this->shared_from_this()));
    }

    void onRead(const beast::error_code& ec, std::size_t) {
        // The client closed between two requests, the normal end of a keep-alive connection, so it
        // is shut down in order and not answered.
        if (ec == http::error::end_of_stream) return doClose();
        if (m_closed) return;
        if (ec) {
            // The request cannot be read further: answered, then closed.
            auto reply = refusal(ec);
            if (!reply) return;
            m_reply = std::move(*reply);
            m_refused = true;
            return respond();
        }
        HttpRequestInfo info;
        info.method = std::string(m_request.method_string());
        info.target = std::string(m_request.target());
        info.contentType = std::string(m_request[http::field::content_type]);
        info.host = std::string(m_request[http::field::host]);
        info.origin = std::string(m_request[http::field::origin]);
        info.body = m_request.body();
        // Runs the handler right here on the I/O thread, so other connections wait until it
        // returns. The reply is a member because it has to survive the delay.
        m_reply = m_owner.handle(info);
        if (m_reply.delay.count() > 0) {
            // The wait must not count against the 30-second I/O limit, so a longer scripted delay
            // works; respond() sets a fresh deadline for the write.
            beast::get_lowest_layer(m_stream).expires_never();
            m_timer.expires_after(m_reply.delay);
            m_timer.async_wait(beast::bind_front_handler(&Session::onDelay, this->shared_from_this()));
            return;
        }
        respond();
    }

    void onDelay(const beast::error_code& ec) {
        if (ec || m_closed) return;
        respond();
    }

    void respond() {
        if (m_reply.closeWithoutReply) return close();
        try {
            m_response = {};
            // After a refused request m_request may be only partly parsed, so neither its version
            // nor its keep-alive wish is used: the reply goes out as HTTP/1.1 and the connection
            // closes.
            m_response.version(m_refused ? 11 : m_request.version());
            m_response.result(m_reply.status);
            m_response.set(http::field::content_type, m_reply.contentType);
            m_response.keep_alive(!m_refused && m_request.keep_alive());
            m_response.body() = std::move(m_reply.body);
            // Sets Content-Length from the body, so it must come after the body is assigned;
            // without it a keep-alive client could not tell where the reply ends.
            m_response.prepare_payload();
        } catch (const std::exception&) {
            return close();  // a status Beast cannot write
        }
        beast::get_lowest_layer(m_stream).expires_after(kIoTimeout);
        http::async_write(m_stream, m_response,
                          beast::bind_front_handler(&Session::onWrite, this->shared_from_this()));
    }

    void onWrite(const beast::error_code& ec, std::size_t) {
        if (ec || m_closed) return;
        // True when the reply was marked as not keep-alive, so the connection ends here; otherwise
        // the next request is read on the same stream.
        if (m_response.need_eof()) return doClose();
        doRead();
    }

    void doClose() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // A client that does not answer the TLS closing message is given two seconds; the
            // socket is closed whatever the result.
            beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(2));
            m_stream.async_shutdown(
                [self = this->shared_from_this()](const beast::error_code&) { self->close(); });
        } else {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            doDrain();
        }
    }

    // Reads and drops what the client still sends until it closes (or the
    // I/O timeout passes): a socket closed with unread bytes is reset, and
    // the reset can destroy the reply before the client has read it.
    void doDrain() {
        // No new deadline is set per read, so the one from the last read or write keeps running
        // and a client that sends without end is still cut off.
        m_stream.async_read_some(asio::buffer(m_drain),
                                 [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                                     if (!ec && !self->m_closed) self->doDrain();
                                 });
    }

    Stream m_stream;
    asio::steady_timer m_timer;
    HttpServer::Impl& m_owner;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_response;
    HttpReply m_reply;
    bool m_refused = false;
    bool m_closed = false;
    char m_drain[4096];
};

template <class Stream>
void startSession(tcp::socket&& socket, HttpServer::Impl& owner) {
    auto session = std::make_shared<Session<Stream>>(std::move(socket), owner);
    // Finished sessions are swept whenever a new one arrives, so the list does not grow with the
    // total number of connections served.
    owner.sessions.remove_if([](const std::weak_ptr<SessionBase>& s) { return s.expired(); });
    owner.sessions.push_back(session);
    session->run();
}

}  // namespace

void HttpServer::Impl::doAccept() {
    acceptor.async_accept(
        io, [this](const beast::error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
    // The listener was closed by closeAll(), so the accept chain ends here. An accept that had
    // already completed is dropped as well.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
        // Retrying at once after a failure such as running out of file descriptors would spin, so
        // the next accept waits for the time the backoff gives.
        acceptPause.expires_after(backoff.failed(ec));
        acceptPause.async_wait([this](const beast::error_code& waited) {
            if (!waited && acceptor.is_open()) doAccept();
        });
        return;
    }
    backoff.succeeded();
    {
        // A reply must not wait for the client's delayed acknowledgement.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
            startSession<TlsStream>(std::move(socket), *this);
        } else {
            startSession<PlainStream>(std::move(socket), *this);
        }
    }
    doAccept();
}

// Must run on the I/O thread, which owns the sessions. Once the listener, the pause timer and the
// sessions are closed no work is left, and io.run() returns.
void HttpServer::Impl::closeAll() {
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    for (auto& weak : sessions) {
        if (auto session = weak.lock()) session->close();
    }
    sessions.clear();
}

HttpServer::HttpServer(Handler handler, const TlsIdentity* tls) : m_impl(std::make_unique<Impl>()) {
    m_impl->handler = std::move(handler);
    if (!tls) return;
    m_impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    auto& context = *m_impl->tls;
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // The certificate goes in before the key, so OpenSSL can check that the two belong together; a
    // bad PEM or a mismatch throws out of the constructor.
    context.use_certificate_chain(asio::buffer(tls->certificatePem));
    context.use_private_key(asio::buffer(tls->privateKeyPem), asio::ssl::context::pem);
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::start(const std::string& address, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(m_impl->startMutex);
    if (m_impl->started) throw std::logic_error("HttpServer::start called twice");
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    auto& acceptor = m_impl->acceptor;
    try {
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (...) {
        // Closing the half-opened acceptor lets start() be tried again, for example with another
        // port, since `started` is still false.
        beast::error_code ignored;
        acceptor.close(ignored);
        throw;
    }
    // Asked from the socket because with port 0 the system picks the number.
    m_impl->port = acceptor.local_endpoint().port();
    m_impl->backoff = AcceptBackoff("HTTP server on port " + std::to_string(m_impl->port));
    m_impl->started = true;
    // The first accept is queued before the thread starts; with nothing pending, io.run() would
    // return immediately.
    m_impl->doAccept();
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
    return m_impl->port;
}

void HttpServer::stop() {
    std::lock_guard<std::mutex> lock(m_impl->startMutex);
    // Makes a stop before start(), or a second stop, do nothing. The handler must not call stop():
    // it runs on the thread that is joined below.
    if (!m_impl->thread.joinable()) return;
    asio::post(m_impl->io, [impl = m_impl.get()] { impl->closeAll(); });
    m_impl->thread.join();
}

std::uint16_t HttpServer::port() const { return m_impl->port; }

std::string percentDecode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // Decoding is a single pass, so decoded characters are not looked at again: "%2B"
            // gives a real plus sign and "%252B" gives "%2B". In "a%2Fb+c%" the escape is 2 * 16 +
            // 15 = 47, a slash, and the last '%' has no digits after it, so the result is "a/b
            // c%".
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parseForm(std::string_view text) {
    std::map<std::string, std::string> form;
    while (!text.empty()) {
        // The text is split before it is decoded, so an escaped '&' or '=' stays inside its value:
        // "a=1&&b=x%26y&a=2" skips the empty part and gives a = "2" and b = "x&y".
        const std::size_t amp = text.find('&');
        const std::string_view part = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first '=' separates, so "k=v=w" gives k the value "v=w".
        const std::size_t eq = part.find('=');
        const std::string name = percentDecode(part.substr(0, eq));
        form[name] = eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1));
    }
    return form;
}

}  // namespace emulator
