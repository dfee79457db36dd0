// A small blocking HTTP client over libcurl for talking to the sender API.
#ifndef TARVO_CLI_HTTP_CLIENT_H
#define TARVO_CLI_HTTP_CLIENT_H

#include <string>

namespace cli {

struct HttpResult {
    bool transferred = false;  // an HTTP answer arrived
    long status = 0;
    std::string body;
    std::string error;  // libcurl's text when nothing arrived
};

// One request with a JSON body (empty: none); safe from any thread.
HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::string& body = std::string(), long timeoutMs = 5000);

}  // namespace cli

#endif  // TARVO_CLI_HTTP_CLIENT_H
