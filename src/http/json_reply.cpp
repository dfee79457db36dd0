// JsonCpp's reader as both service replies use it.
#include "http/json_reply.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace tarvo {

// Builds a fresh reader for each call, so calls share no parser state, and folds both a reported
// parse error and a thrown standard exception into false.
bool readJsonReply(const std::string& body, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(body.data(), body.data() + body.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tarvo
