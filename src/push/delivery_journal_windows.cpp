// DeliveryJournal where no shared file mapping backend is built: every open
// fails with the reason, and the store commits each id on its own.
#include "push/delivery_journal.h"

namespace tarvo {

std::unique_ptr<DeliveryJournal> DeliveryJournal::open(const std::string&, std::vector<Entry>& entries,
                                                       std::string& appId, std::string& error) {
    entries.clear();
    appId.clear();
    error = "no journal on this build";
    return nullptr;
}

// No object is ever made: the members below exist for the linker only.
DeliveryJournal::DeliveryJournal(int fd, unsigned char* map) : m_fd(fd), m_map(map) {}
DeliveryJournal::~DeliveryJournal() = default;
bool DeliveryJournal::append(const std::string&, std::int64_t) { return false; }
void DeliveryJournal::reset(const std::string&) {}
std::vector<DeliveryJournal::Entry> DeliveryJournal::entries() const { return {}; }

}  // namespace tarvo
