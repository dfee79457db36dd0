// The few libcurl names that http/easy_curl.h declares, for the Windows
// build, where WinHTTP does the transfers (src/http/win_http.cpp) and no
// libcurl exists. The handle is opaque and the result codes keep libcurl's
// values, so a host sees the same codes and texts on both platforms.
#ifndef TARVO_WINDOWS_CURL_H
#define TARVO_WINDOWS_CURL_H

typedef void CURL;
struct curl_slist;
typedef long long curl_off_t;

typedef enum {
    CURLE_OK = 0,
    CURLE_UNSUPPORTED_PROTOCOL = 1,
    CURLE_FAILED_INIT = 2,
    CURLE_URL_MALFORMAT = 3,
    CURLE_COULDNT_RESOLVE_HOST = 6,
    CURLE_COULDNT_CONNECT = 7,
    CURLE_WEIRD_SERVER_REPLY = 8,
    CURLE_WRITE_ERROR = 23,
    CURLE_OUT_OF_MEMORY = 27,
    CURLE_OPERATION_TIMEDOUT = 28,
    CURLE_SSL_CONNECT_ERROR = 35,
    CURLE_ABORTED_BY_CALLBACK = 42,
    CURLE_GOT_NOTHING = 52,
    CURLE_SEND_ERROR = 55,
    CURLE_RECV_ERROR = 56,
    CURLE_PEER_FAILED_VERIFICATION = 60,
    CURLE_SSL_CACERT_BADFILE = 77
} CURLcode;

#endif  // TARVO_WINDOWS_CURL_H
