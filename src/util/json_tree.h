// The document tree a SAX-style JSON reader fills: each value it reports goes
// to the root, the innermost array's end, or the innermost object's member
// named by the last key. The readers that use it decide what they accept.
#ifndef TARVO_UTIL_JSON_TREE_H
#define TARVO_UTIL_JSON_TREE_H

#include <cstddef>
#include <utility>
#include <vector>

namespace tarvo {

template <typename Json>
class JsonTree {
public:
    using string_t = typename Json::string_t;

    explicit JsonTree(Json& root) : m_root(root) {}

    // Puts `value` in its place and returns where it went.
    Json* place(Json value) {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& container = *m_open.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json& slot = container[m_key];
        slot = std::move(value);
        return &slot;
    }
    // Places an empty array or object and makes it the innermost; false,
    // with nothing placed, when `maxDepth` containers are open already.
    bool open(Json empty, std::size_t maxDepth) {
        if (m_open.size() >= maxDepth) return false;
        m_open.push_back(place(std::move(empty)));
        return true;
    }
    void close() { m_open.pop_back(); }

    // The member name the next value of an object goes to.
    void setKey(string_t name) { m_key = std::move(name); }
    const string_t& key() const { return m_key; }
    // The innermost open container; only while one is open.
    const Json& innermost() const { return *m_open.back(); }

private:
    Json& m_root;
    std::vector<Json*> m_open;
    string_t m_key;
};

}  // namespace tarvo

#endif  // TARVO_UTIL_JSON_TREE_H
