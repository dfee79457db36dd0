// Ordered key/value lists joined as `key=value&key=value` (login signature,
// registration form, server-list query) and RFC 3986 percent-encoding.
#ifndef TARVO_UTIL_PARAMS_H
#define TARVO_UTIL_PARAMS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

// Percent-encodes every byte outside the RFC 3986 unreserved set (ASCII
// letters, digits, `-._~`) as `%` and two upper-case hex digits. Bytes are
// treated as bytes: multi-byte UTF-8 sequences come out one `%XX` per byte.
std::string urlEncode(const std::string& text);

// An ordered sequence of (key, value) pairs. Keys may repeat; order is kept
// until sortByKey(). A ParamList is a plain value owned by one thread at a time.
class ParamList {
public:
    using Pair = std::pair<std::string, std::string>;

    // Appends the pair. With `encode` the value is percent-encoded first (an
    // empty value stays empty). An empty key is a caller's mistake: it is
    // reported as a diagnostic line, and the pair is still added so the
    // caller's list keeps the shape it asked for.
    void add(const std::string& key, const std::string& value, bool encode);

    // Stable sort by key, byte by byte (unsigned), a prefix before its
    // extensions: "a" < "a1" < "b".
    void sortByKey();

    // "" for an empty list, else `k=v` for each pair joined by "&".
    std::string join() const;

    const std::vector<Pair>& pairs() const { return m_pairs; }
    std::size_t size() const { return m_pairs.size(); }
    bool empty() const { return m_pairs.empty(); }

private:
    std::vector<Pair> m_pairs;
};

}  // namespace tarvo

#endif  // TARVO_UTIL_PARAMS_H
