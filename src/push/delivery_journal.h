// The ids a delivery store's host has handled since the store's last
// commit, kept where a killed process cannot lose them.
#ifndef TARVO_PUSH_DELIVERY_JOURNAL_H
#define TARVO_PUSH_DELIVERY_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

// An append-only list of (id, time) in a small file of fixed size mapped
// shared: a store into the mapping lands in the kernel's page cache at once,
// so an entry outlives the process that wrote it (SIGKILL included) without
// a system call; a power loss may lose what the kernel had not yet written
// back. Each entry is written first and made valid last (its generation
// word, covered with the rest by a checksum); reset() starts a new
// generation in one store, which makes every older entry invalid. The file
// names the application its entries belong to. A file that cannot be read
// as a journal (a damaged header, the wrong size, an entry whose checksum
// fails) is moved aside as FILE.corrupt-<seconds> with a diagnostic line,
// its valid entries kept, and a new one is made. A new file has mode 0600.
// One thread at a time; the caller holds the lock that keeps a second
// client away.
class DeliveryJournal {
public:
    struct Entry {
        std::string id;
        std::int64_t at = 0;
    };

    // Longest application id a journal names.
    static constexpr std::size_t kAppIdMost = 256;

    // Opens (or makes) the journal at `path`; the entries of the current
    // generation and the application they belong to come back in `entries`
    // and `appId`. Null with `error` set when no journal can be used there.
    static std::unique_ptr<DeliveryJournal> open(const std::string& path, std::vector<Entry>& entries,
                                                 std::string& appId, std::string& error);
    ~DeliveryJournal();
    DeliveryJournal(const DeliveryJournal&) = delete;
    DeliveryJournal& operator=(const DeliveryJournal&) = delete;

    // Adds an entry; false (nothing written) when it does not fit.
    bool append(const std::string& id, std::int64_t at);
    // Drops every entry; later entries belong to `appId` (at most kAppIdMost
    // bytes).
    void reset(const std::string& appId);
    // The entries of the current generation, oldest first.
    std::vector<Entry> entries() const;
    bool empty() const { return m_end == kFirstEntry; }

private:
    static constexpr std::size_t kSize = 64 * 1024;
    static constexpr std::size_t kFirstEntry = 32 + kAppIdMost;

    DeliveryJournal(int fd, unsigned char* map);
    // False when an entry of the current generation is damaged; the valid
    // ones before it are in `entries`.
    bool read(std::vector<Entry>& entries, std::size_t& end) const;
    std::uint64_t appSeed() const;

    int m_fd;
    unsigned char* m_map;
    std::size_t m_end = kFirstEntry;
    // The checksum's start: the application's name and the generation.
    std::uint64_t m_seed = 0;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_DELIVERY_JOURNAL_H
