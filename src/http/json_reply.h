// Reading a service's JSON reply body: the one place JsonCpp's reader is set
// up and its failures are translated.
#ifndef TARVO_HTTP_JSON_REPLY_H
#define TARVO_HTTP_JSON_REPLY_H

#include <json/value.h>

#include <string>

namespace tarvo {

// Parses `body` as one JSON document (comments allowed and dropped) into
// `root`. False for a body that is not JSON, including one nested deeper than
// the reader's limit (where the reader throws instead of failing). Never throws.
bool readJsonReply(const std::string& body, Json::Value& root);

}  // namespace tarvo

#endif  // TARVO_HTTP_JSON_REPLY_H
