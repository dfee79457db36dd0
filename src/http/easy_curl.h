// One HTTP exchange over a libcurl easy handle: the protocol and certificate
// rule, GET and form POST, body collection and the abort check.
#ifndef TARVO_HTTP_EASY_CURL_H
#define TARVO_HTTP_EASY_CURL_H

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tarvo {

// Appends every piece of a response body to a target string. The target is
// not owned and must outlive the transfer.
class CurlStringWriter {
public:
    explicit CurlStringWriter(std::string* target) : m_target(target) {}
    std::size_t operator()(const char* data, std::size_t size, std::size_t count) const;

private:
    std::string* m_target;
};

// What one transfer handle is bounded and trusted by.
struct HttpOptions {
    // Largest decoded reply body in bytes.
    std::size_t bodyLimit = static_cast<std::size_t>(-1);
    // CA bundle file for HTTPS; empty means the system's trust store.
    std::string caBundle;
    // The proxy ("http://..." or "socks5h://...", "socks5://" taken as
    // "socks5h://") and the hosts that bypass it. Empty: no proxy, set
    // explicitly, so that libcurl never picks one from the environment.
    std::string proxy;
    std::string noProxy;
};

// Wraps one libcurl easy handle for one exchange (a caller may retry on the
// same object; options set by one request stay for the next). Every failure
// is a libcurl result code (CURLE_OK is 0); nothing throws out of get, post
// or perform, and an exception thrown by a handler ends the transfer with an
// error instead of crossing libcurl. An object belongs to one thread; objects
// on different threads are independent (only the once-per-process global
// initialisation is shared, and it is safe under concurrent first use).
//
// "https" URLs (lower case, exactly) allow HTTPS only with peer and host
// verification against the settings' CA bundle (the system store when it is
// empty); every other URL allows plain HTTP only.
//
// A reply body is bounded in decoded bytes (the settings' m_httpBodyLimit,
// read at construction): the piece that would pass the bound is refused
// before any handler sees it, so libcurl ends the transfer with
// CURLE_WRITE_ERROR and bodyLimitPassed() tells that apart from a handler's
// own failure. A compressed reply is counted after decoding.
class EasyCurl {
public:
    using DataFunction = std::function<std::size_t(char* data, std::size_t size, std::size_t count)>;
    using AbortFunction = std::function<bool()>;

    explicit EasyCurl(HttpOptions options = HttpOptions());
    EasyCurl(const EasyCurl&) = delete;
    EasyCurl& operator=(const EasyCurl&) = delete;
    virtual ~EasyCurl();

    // Installs on the handle the handlers that are present; returns 0.
    virtual int applyCallbacks();
    // Forwards to the write handler; 0 when none is set.
    virtual std::size_t onWrite(char* data, std::size_t size, std::size_t count);
    // True when the abort handler asks the transfer to stop (false without one).
    virtual bool shouldAbort();

    void setWriteFunction(DataFunction function);
    // Polled by libcurl during the transfer (about once a second while idle);
    // true ends it with CURLE_ABORTED_BY_CALLBACK (42).
    void setAbortFunction(AbortFunction function);

    int setUrl(const std::string& url);
    // A GET of `url` whose body is appended to *body (discarded when body is
    // null); `timeout` bounds the whole transfer.
    int get(const std::string& url, std::string* body, std::chrono::milliseconds timeout);
    // A POST of `body` as it is (libcurl labels it as a URL-encoded form);
    // install the write handler beforehand to collect the reply.
    int post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout);
    // applyCallbacks, then the transfer.
    int perform();

    // True when the last transfer ended because its body passed the bound.
    bool bodyLimitPassed() const { return m_bodyLimitPassed; }
    std::size_t bodyLimit() const { return m_options.bodyLimit; }

    // The HTTP status of the last transfer (0 when there was none).
    long responseCode() const;
    // libcurl's text for a result code.
    static std::string errorString(int code);

    // What a result code of get() or post() means to the caller; the one
    // place where libcurl's codes are read.
    enum Outcome { Done, TimedOut, CouldNotConnect, Aborted, Failed };
    static Outcome outcome(int code);

private:
    int applyProtocolRule(const std::string& url);
    void applyProxy();
    int setTimeout(std::chrono::milliseconds timeout);
    // Counts `length` more body bytes; false (and the bound marked as passed)
    // when they would go past the bound.
    bool admitBody(std::size_t length);

    static std::size_t writeThunk(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t discardThunk(char* data, std::size_t size, std::size_t count, void* user);
    static int progressThunk(void* user, curl_off_t downloadTotal, curl_off_t downloaded,
                             curl_off_t uploadTotal, curl_off_t uploaded);

    CURL* m_handle;
    curl_slist* m_headers;
    std::string m_url;
    DataFunction m_writeHandler;
    AbortFunction m_abortHandler;
    const HttpOptions m_options;
    std::size_t m_bodyReceived;
    bool m_bodyLimitPassed;
};

}  // namespace tarvo

#endif  // TARVO_HTTP_EASY_CURL_H
