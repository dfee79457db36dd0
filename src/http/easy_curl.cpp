// The libcurl easy-interface wrapper; the one place libcurl's results and
// callbacks are handled.
#include "http/easy_curl.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <utility>

#include "util/diag.h"

namespace tarvo {
namespace {

// libcurl's global state: curl_global_init once per process, before the
// first handle, whichever thread gets there first. It is never cleaned up: a
// transfer on another thread may still run while the process ends.
class CurlGlobal {
public:
    CurlGlobal() : m_result(curl_global_init(CURL_GLOBAL_ALL)) {}
    CURLcode result() const { return m_result; }

private:
    CURLcode m_result;
};

const CurlGlobal& curlGlobal() {
    static const CurlGlobal* s_global = new CurlGlobal();
    return *s_global;
}

bool isSecureUrl(const std::string& url) { return url.compare(0, 5, "https") == 0; }

CURLcode allowProtocol(CURL* handle, bool secure) {
#if LIBCURL_VERSION_NUM >= 0x075500
    return curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http");
#else
    return curl_easy_setopt(handle, CURLOPT_PROTOCOLS, secure ? long(CURLPROTO_HTTPS) : long(CURLPROTO_HTTP));
#endif
}

}  // namespace

std::size_t CurlStringWriter::operator()(const char* data, std::size_t size, std::size_t count) const {
    const std::size_t length = size * count;
    if (m_target) m_target->append(data, length);
    return length;
}

EasyCurl::EasyCurl(HttpOptions options)
    : m_handle(nullptr),
      m_headers(nullptr),
      m_options(std::move(options)),
      m_bodyReceived(0),
      m_bodyLimitPassed(false) {
    if (curlGlobal().result() == CURLE_OK) m_handle = curl_easy_init();
    if (!m_handle) return;
    // Several threads use libcurl in this process: keep it away from signals
    // (a timed-out name lookup would otherwise longjmp out of an alarm).
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    // IPv4 and IPv6 alike (libcurl races the families of a name itself).
    curl_easy_setopt(m_handle, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_WHATEVER));
    applyProxy();
}

void EasyCurl::applyProxy() {
    // An empty text is libcurl's "no proxy", whatever the environment says.
    std::string proxy = m_options.proxy;
    long type = CURLPROXY_HTTP;
    const std::size_t scheme = proxy.find("://");
    std::string name = scheme == std::string::npos ? std::string() : proxy.substr(0, scheme);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "socks5" || name == "socks5h") {
        // The proxy resolves the server's name, as on the push stream.
        proxy = "socks5h" + proxy.substr(scheme);
        type = CURLPROXY_SOCKS5_HOSTNAME;
    }
    curl_easy_setopt(m_handle, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(m_handle, CURLOPT_PROXYTYPE, type);
    curl_easy_setopt(m_handle, CURLOPT_NOPROXY, m_options.noProxy.c_str());
}

EasyCurl::~EasyCurl() {
    curl_slist_free_all(m_headers);
    if (m_handle) curl_easy_cleanup(m_handle);
}

int EasyCurl::applyCallbacks() {
    if (!m_handle) return CURLE_FAILED_INIT;
    if (m_headers) curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers);
    // Without a write handler libcurl would print the body on standard
    // output; the body is dropped instead.
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION,
                     m_writeHandler ? &EasyCurl::writeThunk : &EasyCurl::discardThunk);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this);
    if (m_abortHandler) {
        curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &EasyCurl::progressThunk);
        curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    }
    return CURLE_OK;
}

std::size_t EasyCurl::onWrite(char* data, std::size_t size, std::size_t count) {
    return m_writeHandler ? m_writeHandler(data, size, count) : 0;
}

bool EasyCurl::shouldAbort() { return m_abortHandler ? m_abortHandler() : false; }

void EasyCurl::setWriteFunction(DataFunction function) { m_writeHandler = std::move(function); }
void EasyCurl::setAbortFunction(AbortFunction function) { m_abortHandler = std::move(function); }

int EasyCurl::setUrl(const std::string& url) {
    if (!m_handle) return CURLE_FAILED_INIT;
    m_url = url;
    return curl_easy_setopt(m_handle, CURLOPT_URL, m_url.c_str());
}

int EasyCurl::applyProtocolRule(const std::string& url) {
    if (!m_handle) return CURLE_FAILED_INIT;
    if (!isSecureUrl(url)) return allowProtocol(m_handle, false);
    CURLcode code = allowProtocol(m_handle, true);
    if (code == CURLE_OK) code = curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code != CURLE_OK) return code;
    // Without a bundle libcurl's built-in default (the system store) stays.
    if (m_options.caBundle.empty()) return CURLE_OK;
    return curl_easy_setopt(m_handle, CURLOPT_CAINFO, m_options.caBundle.c_str());
}

int EasyCurl::setTimeout(std::chrono::milliseconds timeout) {
    return curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

int EasyCurl::get(const std::string& url, std::string* body, std::chrono::milliseconds timeout) {
    try {
        int code = applyProtocolRule(url);
        if (code != CURLE_OK) return code;
        curl_easy_setopt(m_handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, sdch");
        if ((code = setTimeout(timeout)) != CURLE_OK) return code;
        curl_easy_setopt(m_handle, CURLOPT_POST, 0L);
        if ((code = setUrl(url)) != CURLE_OK) return code;
        setWriteFunction(CurlStringWriter(body));
        return perform();
    } catch (const std::exception&) {
        return CURLE_OUT_OF_MEMORY;
    }
}

int EasyCurl::post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
    int code = applyProtocolRule(url);
    if (code != CURLE_OK) return code;
    // The handle keeps its own copy, so a retry on this object never reads a
    // body that is gone, and an empty body is sent as empty (libcurl would
    // otherwise read the upload from standard input).
    code = curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (code == CURLE_OK) code = curl_easy_setopt(m_handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (code != CURLE_OK) return code;
    if ((code = setTimeout(timeout)) != CURLE_OK) return code;
    if ((code = curl_easy_setopt(m_handle, CURLOPT_POST, 1L)) != CURLE_OK) return code;
    if ((code = setUrl(url)) != CURLE_OK) return code;
    return perform();
}

int EasyCurl::perform() {
    const int code = applyCallbacks();
    if (code != CURLE_OK) return code;
    m_bodyReceived = 0;
    m_bodyLimitPassed = false;
    return curl_easy_perform(m_handle);
}

long EasyCurl::responseCode() const {
    long status = 0;
    if (m_handle) curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::string EasyCurl::errorString(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

std::size_t EasyCurl::writeThunk(char* data, std::size_t size, std::size_t count, void* user) {
    softAssert(size == 1, "msize == 1");
    auto* self = static_cast<EasyCurl*>(user);
    // A count other than the one given is libcurl's write error.
    if (!self->admitBody(size * count)) return 0;
    try {
        return self->onWrite(data, size, count);
    } catch (...) {
        return 0;
    }
}

std::size_t EasyCurl::discardThunk(char*, std::size_t size, std::size_t count, void* user) {
    // Dropped bodies are bounded too: an endless one would hold the transfer
    // until its timeout.
    return static_cast<EasyCurl*>(user)->admitBody(size * count) ? size * count : 0;
}

int EasyCurl::progressThunk(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<EasyCurl*>(user);
    try {
        return self->shouldAbort() ? -1 : 0;
    } catch (...) {
        return -1;  // a handler that cannot answer stops the transfer (42)
    }
}

}  // namespace tarvo
