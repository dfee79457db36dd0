// DeliveryStore on a build without SQLite: every open fails with the reason,
// so the delivery_store setting is refused in the usual way.
#include "push/delivery_store.h"

namespace tarvo {

std::unique_ptr<DeliveryStore> DeliveryStore::open(const Options&, std::string& error) {
    error = "delivery store not available on this build";
    return nullptr;
}

// No object is ever made: the members below exist for the linker only.
DeliveryStore::DeliveryStore(sqlite3* db, const Options& options) : m_db(db), m_options(options) {}
DeliveryStore::~DeliveryStore() = default;
bool DeliveryStore::handled(const std::string&) { return false; }
void DeliveryStore::remember(const std::string&) {}
bool DeliveryStore::claim(const std::string&) { return true; }
void DeliveryStore::release(const std::string&) {}
void DeliveryStore::confirm(const std::string&) {}
void DeliveryStore::setDefaultClock(std::int64_t (*)()) {}
bool DeliveryStore::commit() { return false; }
std::int64_t DeliveryStore::size() { return 0; }

}  // namespace tarvo
