// EasyCurl on Windows: one exchange over WinHTTP in asynchronous mode, so
// that the calling thread can poll the abort handler and the deadline while
// it waits. WinHTTP's errors are translated here into libcurl's result codes
// (the same codes, texts and outcomes as on Linux). With a CA bundle,
// WinHTTP's unknown-authority check is off and the server's certificate
// chain is checked against the bundle here, before any request body is
// sent; without one, WinHTTP's own store decides. No proxy is used.
#include <windows.h>
// After windows.h.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/easy_curl.h"
#include "util/diag.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting transfer asks its abort handler.
constexpr DWORD kPollMs = 100;
// How long a closed request may take to report its end.
constexpr DWORD kCloseWaitMs = 5000;
constexpr DWORD kReadPiece = 16 * 1024;

std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

bool isSecureUrl(const std::string& url) { return url.compare(0, 5, "https") == 0; }

// What the status callback hands to the waiting thread: written by the
// callback before it sets the event, read by the waiter after the event.
struct Completion {
    HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD status = 0;
    DWORD error = 0;
    DWORD length = 0;
    ~Completion() {
        if (done) ::CloseHandle(done);
        if (closed) ::CloseHandle(closed);
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (context == 0) return;
    auto* completion = reinterpret_cast<Completion*>(context);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            ::SetEvent(completion->closed);
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            completion->error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            completion->length = *static_cast<DWORD*>(information);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            completion->length = status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE
                                     ? length
                                     : (information ? *static_cast<DWORD*>(information) : 0);
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            break;
        default:
            return;
    }
    completion->status = status;
    ::SetEvent(completion->done);
}

// libcurl's code for a WinHTTP error met while `receiving` (or sending).
int translate(DWORD error, bool receiving) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
            return CURLE_OPERATION_TIMEDOUT;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return CURLE_COULDNT_RESOLVE_HOST;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return CURLE_COULDNT_CONNECT;
        case ERROR_WINHTTP_INVALID_URL:
            return CURLE_URL_MALFORMAT;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return CURLE_UNSUPPORTED_PROTOCOL;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HEADER_NOT_FOUND:
            return CURLE_WEIRD_SERVER_REPLY;
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return CURLE_PEER_FAILED_VERIFICATION;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return CURLE_SSL_CONNECT_ERROR;
        case ERROR_NOT_ENOUGH_MEMORY:
            return CURLE_OUT_OF_MEMORY;
        default:
            return receiving ? CURLE_RECV_ERROR : CURLE_SEND_ERROR;
    }
}

// The certificates of a PEM bundle in a memory store; null when the file
// cannot be read or holds no certificate.
HCERTSTORE loadBundle(const std::string& path) {
    FILE* file = ::_wfopen(wide(path).c_str(), L"rb");
    if (file == nullptr) return nullptr;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return nullptr;
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string block = text.substr(at, end + kEnd.size() - at);
        at = end + kEnd.size();
        DWORD size = 0;
        if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                    nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                   der.data(), &size, nullptr, nullptr) &&
            ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_ALWAYS, nullptr))
            ++added;
    }
    if (added == 0) {
        ::CertCloseStore(store, 0);
        return nullptr;
    }
    return store;
}

// True when the server's chain ends in a certificate of the bundle and has
// no fault but an authority the system does not know (and revocation that
// cannot be checked offline).
bool trustedByBundle(PCCERT_CONTEXT server, HCERTSTORE bundle) {
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!::CertGetCertificateChain(nullptr, server, nullptr, bundle, &parameters, 0, nullptr, &chain))
        return false;
    bool trusted = false;
    if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found =
            ::CertFindCertificateInStore(bundle, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
        const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION;
        trusted = found != nullptr && (chain->TrustStatus.dwErrorStatus & ~tolerated) == 0;
        if (found) ::CertFreeCertificateContext(found);
    }
    ::CertFreeCertificateChain(chain);
    return trusted;
}

// What an EasyCurl keeps on Windows, behind its opaque handle.
struct WinHttpState {
    long status = 0;
    bool post = false;
    std::string postBody;
    std::chrono::milliseconds timeout{0};
};

// One transfer: the handles, closed in order, the request's end awaited so
// that no callback outlives the completion record.
class Exchange {
public:
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (m_request) {
            ::WinHttpCloseHandle(m_request);
            if (m_requestOpened) ::WaitForSingleObject(m_completion.closed, kCloseWaitMs);
        }
        if (m_connect) ::WinHttpCloseHandle(m_connect);
        if (m_session) ::WinHttpCloseHandle(m_session);
    }

    HINTERNET m_session = nullptr;
    HINTERNET m_connect = nullptr;
    HINTERNET m_request = nullptr;
    bool m_requestOpened = false;
    Completion m_completion;
};

}  // namespace

std::size_t CurlStringWriter::operator()(const char* data, std::size_t size, std::size_t count) const {
    const std::size_t length = size * count;
    if (m_target) m_target->append(data, length);
    return length;
}

EasyCurl::EasyCurl(HttpOptions options)
    : m_handle(new WinHttpState()),
      m_headers(nullptr),
      m_options(std::move(options)),
      m_bodyReceived(0),
      m_bodyLimitPassed(false) {}

EasyCurl::~EasyCurl() { delete static_cast<WinHttpState*>(m_handle); }

int EasyCurl::applyCallbacks() { return CURLE_OK; }

std::size_t EasyCurl::onWrite(char* data, std::size_t size, std::size_t count) {
    return m_writeHandler ? m_writeHandler(data, size, count) : 0;
}

bool EasyCurl::shouldAbort() { return m_abortHandler ? m_abortHandler() : false; }

void EasyCurl::setWriteFunction(DataFunction function) { m_writeHandler = std::move(function); }
void EasyCurl::setAbortFunction(AbortFunction function) { m_abortHandler = std::move(function); }

int EasyCurl::setUrl(const std::string& url) {
    m_url = url;
    return CURLE_OK;
}

int EasyCurl::applyProtocolRule(const std::string&) { return CURLE_OK; }

int EasyCurl::setTimeout(std::chrono::milliseconds timeout) {
    static_cast<WinHttpState*>(m_handle)->timeout = timeout;
    return CURLE_OK;
}

int EasyCurl::get(const std::string& url, std::string* body, std::chrono::milliseconds timeout) {
    try {
        setTimeout(timeout);
        static_cast<WinHttpState*>(m_handle)->post = false;
        setUrl(url);
        setWriteFunction(CurlStringWriter(body));
        return perform();
    } catch (const std::exception&) {
        return CURLE_OUT_OF_MEMORY;
    }
}

int EasyCurl::post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
    try {
        auto* state = static_cast<WinHttpState*>(m_handle);
        state->post = true;
        state->postBody = body;
        setTimeout(timeout);
        setUrl(url);
        return perform();
    } catch (const std::exception&) {
        return CURLE_OUT_OF_MEMORY;
    }
}

int EasyCurl::perform() {
    auto* state = static_cast<WinHttpState*>(m_handle);
    state->status = 0;
    m_bodyReceived = 0;
    m_bodyLimitPassed = false;
    try {
        const bool secure = isSecureUrl(m_url);
        const std::wstring url = wide(m_url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = parts.dwSchemeLength =
            DWORD(-1);
        if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
            return url.find(L"://") == std::wstring::npos ? CURLE_URL_MALFORMAT : CURLE_UNSUPPORTED_PROTOCOL;
        // "https" (exactly) allows HTTPS only; anything else plain HTTP only.
        if (parts.nScheme != (secure ? INTERNET_SCHEME_HTTPS : INTERNET_SCHEME_HTTP))
            return CURLE_UNSUPPORTED_PROTOCOL;
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        HCERTSTORE bundle = nullptr;
        if (secure && !m_options.caBundle.empty()) {
            bundle = loadBundle(m_options.caBundle);
            if (bundle == nullptr) return CURLE_SSL_CACERT_BADFILE;
        }
        struct StoreCloser {
            HCERTSTORE store;
            ~StoreCloser() {
                if (store) ::CertCloseStore(store, 0);
            }
        } closer{bundle};

        const auto started = Clock::now();
        const bool bounded = state->timeout.count() > 0;
        const auto deadline = started + state->timeout;

        Exchange exchange;
        Completion& completion = exchange.m_completion;
        if (!completion.done || !completion.closed) return CURLE_FAILED_INIT;
        exchange.m_session = ::WinHttpOpen(L"tarvo-push", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!exchange.m_session) return CURLE_FAILED_INIT;
        const int phase =
            bounded ? static_cast<int>(std::min<long long>(state->timeout.count(), 0x7fffffff)) : -1;
        ::WinHttpSetTimeouts(exchange.m_session, phase, phase, phase, phase);
        if (::WinHttpSetStatusCallback(exchange.m_session, &onStatus,
                                       WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                       0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return CURLE_FAILED_INIT;
        exchange.m_connect = ::WinHttpConnect(exchange.m_session, host.c_str(), parts.nPort, 0);
        if (!exchange.m_connect) return translate(::GetLastError(), false);
        exchange.m_request = ::WinHttpOpenRequest(
            exchange.m_connect, state->post ? L"POST" : L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
        if (!exchange.m_request) return translate(::GetLastError(), false);
        exchange.m_requestOpened = true;
        // The request's callbacks carry the completion record.
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&completion);
        ::WinHttpSetOption(exchange.m_request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        if (bundle) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            ::WinHttpSetOption(exchange.m_request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }

        // Waits for the step begun last; a code when it did not complete.
        bool receiving = false;
        const auto await = [&](DWORD expected) -> int {
            for (;;) {
                DWORD slice = kPollMs;
                if (bounded) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                            .count();
                    if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
                    slice = static_cast<DWORD>(std::min<long long>(left, kPollMs));
                }
                if (::WaitForSingleObject(completion.done, slice) == WAIT_OBJECT_0) break;
                bool stop = true;
                try {
                    stop = shouldAbort();
                } catch (...) {
                }
                if (stop) return CURLE_ABORTED_BY_CALLBACK;
            }
            if (completion.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
                return translate(completion.error, receiving);
            return completion.status == expected ? CURLE_OK : CURLE_RECV_ERROR;
        };
        const auto failed = [&](bool begun) { return begun ? -1 : translate(::GetLastError(), receiving); };

        const std::wstring headers =
            state->post ? L"Content-Type: application/x-www-form-urlencoded\r\n" : std::wstring();
        const DWORD total = state->post ? static_cast<DWORD>(state->postBody.size()) : 0;
        int code = failed(::WinHttpSendRequest(
            exchange.m_request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, total, context));
        if (code < 0) code = await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
        if (code != CURLE_OK) return code;

        if (bundle) {
            PCCERT_CONTEXT server = nullptr;
            DWORD size = sizeof server;
            if (!::WinHttpQueryOption(exchange.m_request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server,
                                      &size) ||
                server == nullptr)
                return CURLE_PEER_FAILED_VERIFICATION;
            const bool trusted = trustedByBundle(server, bundle);
            ::CertFreeCertificateContext(server);
            if (!trusted) return CURLE_PEER_FAILED_VERIFICATION;
        }

        for (std::size_t sent = 0; sent < state->postBody.size() && state->post;) {
            const DWORD piece =
                static_cast<DWORD>(std::min<std::size_t>(state->postBody.size() - sent, 1 << 20));
            code =
                failed(::WinHttpWriteData(exchange.m_request, state->postBody.data() + sent, piece, nullptr));
            if (code < 0) code = await(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE);
            if (code != CURLE_OK) return code;
            sent += piece;
        }

        receiving = true;
        code = failed(::WinHttpReceiveResponse(exchange.m_request, nullptr));
        if (code < 0) code = await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
        if (code != CURLE_OK) return code;
        DWORD status = 0;
        DWORD size = sizeof status;
        if (::WinHttpQueryHeaders(exchange.m_request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                  WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            state->status = static_cast<long>(status);

        std::vector<char> buffer(kReadPiece);
        for (;;) {
            code = failed(::WinHttpQueryDataAvailable(exchange.m_request, nullptr));
            if (code < 0) code = await(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE);
            if (code != CURLE_OK) return code;
            if (completion.length == 0) return CURLE_OK;
            const DWORD wanted = std::min<DWORD>(completion.length, kReadPiece);
            code = failed(::WinHttpReadData(exchange.m_request, buffer.data(), wanted, nullptr));
            if (code < 0) code = await(WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
            if (code != CURLE_OK) return code;
            const std::size_t length = completion.length;
            if (length == 0) return CURLE_OK;
            if (!admitBody(length)) return CURLE_WRITE_ERROR;
            if (m_writeHandler) {
                std::size_t taken = 0;
                try {
                    taken = onWrite(buffer.data(), 1, length);
                } catch (...) {
                    taken = 0;
                }
                if (taken != length) return CURLE_WRITE_ERROR;
            }
        }
    } catch (const std::bad_alloc&) {
        return CURLE_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return CURLE_FAILED_INIT;
    }
}

long EasyCurl::responseCode() const { return static_cast<const WinHttpState*>(m_handle)->status; }

std::string EasyCurl::errorString(int code) {
    switch (code) {
        case CURLE_OK:
            return "No error";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "Unsupported protocol";
        case CURLE_FAILED_INIT:
            return "Failed initialization";
        case CURLE_URL_MALFORMAT:
            return "URL using bad/illegal format or missing URL";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Couldn't resolve host name";
        case CURLE_COULDNT_CONNECT:
            return "Couldn't connect to server";
        case CURLE_WEIRD_SERVER_REPLY:
            return "Weird server reply";
        case CURLE_WRITE_ERROR:
            return "Failed writing received data to disk/application";
        case CURLE_OUT_OF_MEMORY:
            return "Out of memory";
        case CURLE_OPERATION_TIMEDOUT:
            return "Timeout was reached";
        case CURLE_SSL_CONNECT_ERROR:
            return "SSL connect error";
        case CURLE_ABORTED_BY_CALLBACK:
            return "Operation was aborted by an application callback";
        case CURLE_GOT_NOTHING:
            return "Server returned nothing (no headers, no data)";
        case CURLE_SEND_ERROR:
            return "Failed sending data to the peer";
        case CURLE_RECV_ERROR:
            return "Failure when receiving data from the peer";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "SSL peer certificate or SSH remote key was not OK";
        case CURLE_SSL_CACERT_BADFILE:
            return "Problem with the SSL CA cert (path? access rights?)";
        default:
            return "Unknown error";
    }
}

}  // namespace tarvo
