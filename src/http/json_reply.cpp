// nlohmann-json's SAX reader as both service replies use it: a document tree
// bounded in depth, from the first document of the body.
#include "http/json_reply.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "util/json_tree.h"

namespace tarvo {

namespace {

// Deeper documents fail instead of growing the tree without bound.
constexpr std::size_t kMaxDepth = 1000;

// Builds the tree of one document; every callback returns false to end the
// parse at the first error.
class TreeBuilder {
public:
    using number_integer_t = JsonValue::number_integer_t;
    using number_unsigned_t = JsonValue::number_unsigned_t;
    using number_float_t = JsonValue::number_float_t;
    using string_t = JsonValue::string_t;
    using binary_t = JsonValue::binary_t;

    explicit TreeBuilder(JsonValue& root) : m_tree(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return std::isfinite(value) && put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return m_tree.open(JsonValue::object(), kMaxDepth); }
    bool key(string_t& name) {
        m_tree.setKey(std::move(name));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return m_tree.open(JsonValue::array(), kMaxDepth); }
    bool end_array() { return close(); }
    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error&) {
        return false;
    }

private:
    bool put(JsonValue value) {
        m_tree.place(std::move(value));
        return true;
    }
    bool close() {
        m_tree.close();
        return true;
    }

    JsonTree<JsonValue> m_tree;
};

}  // namespace

bool readJsonReply(const std::string& body, JsonValue& root) {
    try {
        JsonValue tree;
        TreeBuilder builder(tree);
        if (!JsonValue::sax_parse(body, &builder, nlohmann::json::input_format_t::json, false, true))
            return false;
        root = std::move(tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const JsonValue& jsonMember(const JsonValue& value, const char* name) {
    static const JsonValue s_null;
    if (!value.is_object()) return s_null;
    const auto found = value.find(name);
    return found == value.end() ? s_null : *found;
}

bool jsonIsInt(const JsonValue& value) {
    constexpr auto kMin = std::numeric_limits<int>::min();
    constexpr auto kMax = std::numeric_limits<int>::max();
    if (value.is_number_unsigned()) return value.get<JsonValue::number_unsigned_t>() <= unsigned(kMax);
    if (value.is_number_integer()) {
        const auto number = value.get<JsonValue::number_integer_t>();
        return number >= kMin && number <= kMax;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        double whole = 0;
        return number >= kMin && number <= kMax && std::modf(number, &whole) == 0.0;
    }
    return false;
}

int jsonAsInt(const JsonValue& value) {
    if (value.is_number_float()) return static_cast<int>(value.get<double>());
    return static_cast<int>(value.get<JsonValue::number_integer_t>());
}

std::string jsonAsText(const JsonValue& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_unsigned()) return std::to_string(value.get<JsonValue::number_unsigned_t>());
    if (value.is_number_integer()) return std::to_string(value.get<JsonValue::number_integer_t>());
    if (value.is_number_float()) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", value.get<double>());
        std::string text(buffer);
        // A host's locale may write a decimal comma.
        std::replace(text.begin(), text.end(), ',', '.');
        if (text.find('.') == std::string::npos && text.find('e') == std::string::npos) text += ".0";
        return text;
    }
    return std::string();
}

}  // namespace tarvo
