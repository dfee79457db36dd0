// Blocking HTTP requests over libcurl's easy interface.
#include "http_client.h"

#include <curl/curl.h>

#include <memory>

namespace cli {
namespace {

// Runs one blocking HTTP request and collects the answer's body in the result. libcurl calls
// appendBody for each piece that arrives, with the result's string as target; returning fewer
// bytes than were offered would make it abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       long timeoutMs) {
    HttpResult result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.error = "cannot start a transfer";
        return result;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps libcurl from using signals for timeouts, which matters when requests run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    // A POST gets a body even when it is empty, so it goes out with length zero.
    if (!body.empty() || method == "POST") {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        // libcurl keeps pointers to the header list and the body, so both must live until the
        // transfer is over.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        result.error = curl_easy_strerror(code);
        return result;
    }
    // Any HTTP status counts as transferred, 404 and 500 included; callers must check `status`
    // themselves.
    result.transferred = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

}  // namespace cli
