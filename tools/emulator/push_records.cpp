// The bounded recording of one connection's traffic.
#include "emulator/push_records.h"

namespace emulator {
namespace {

// Appends to a byte log that keeps its last `kept` bytes at least and twice
// that at most: cut back only once it passes twice the bound, the cost per
// byte stays constant however small the pieces are.
void appendTail(std::string& log, std::string_view data, std::size_t kept) {
    if (data.size() >= kept) {
        log.assign(data.substr(data.size() - kept));
        return;
    }
    log.append(data);
    if (log.size() > 2 * kept) log.erase(0, log.size() - kept);
}

// What an element costs to keep, about: its texts, names and attributes.
std::size_t sizeOf(const XmlElement& element) {
    std::size_t size = sizeof(XmlElement) + element.name.size() + element.text.size();
    for (const auto& a : element.attributes) size += a.first.size() + a.second.size();
    for (const auto& c : element.children) size += sizeOf(c);
    return size;
}

}  // namespace

std::size_t ConnectionRecord::count(const std::string& name) const {
    const auto it = elementCounts.find(name);
    return it == elementCounts.end() ? 0 : it->second;
}

const XmlElement* ConnectionRecord::last(const std::string& name) const {
    for (auto it = elements.rbegin(); it != elements.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

void ConnectionRecord::addReceived(std::string_view data) {
    receivedBytes += data.size();
    appendTail(received, data, kKeptBytes);
}

void ConnectionRecord::addSent(std::string_view data) {
    sentBytes += data.size();
    appendTail(sent, data, kKeptBytes);
}

void ConnectionRecord::addElement(const XmlElement& element) {
    ++elementsSeen;
    auto counted = elementCounts.find(element.name);
    if (counted != elementCounts.end()) {
        ++counted->second;
    } else if (elementCounts.size() < kCountedNames) {
        elementCounts.emplace(element.name, 1);
    }
    elements.push_back(element);
    elementBytesKept += sizeOf(element);
    while (elements.size() > 1 && (elements.size() > kKeptElements || elementBytesKept > kKeptElementBytes)) {
        elementBytesKept -= sizeOf(elements.front());
        elements.pop_front();
    }
}

}  // namespace emulator
