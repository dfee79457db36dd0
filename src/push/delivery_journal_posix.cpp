// DeliveryJournal on a POSIX shared file mapping.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "push/delivery_journal.h"
#include "util/diag.h"

namespace tarvo {

namespace {

// The file's layout, all numbers in the machine's byte order (the file
// never leaves it): at 0 the magic, at 8 the file's size, at 16 the
// generation, at 24 the application id's length, at 32 its bytes. Entries
// from kFirstEntry, each at a multiple of 8: at 0 its generation (written
// last), at 8 the checksum, at 16 the id's length, at 24 the time, at 32 the
// id's bytes.
constexpr std::uint64_t kMagic = 0x314c4e52'4a565254ULL;  // "TRVJRNL1"
constexpr std::size_t kEntryHead = 32;

std::uint64_t load(const unsigned char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void store(unsigned char* at, std::uint64_t value) { std::memcpy(at, &value, sizeof value); }

// The word that makes a header or an entry valid: stored after everything it
// covers, and never split, so that a process killed at any point leaves
// either the old word or the new one.
void publish(unsigned char* at, std::uint64_t value) {
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(at), value, __ATOMIC_RELEASE);
}

std::uint64_t loadPublished(const unsigned char* at) {
    return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(at), __ATOMIC_ACQUIRE);
}

// FNV-1a: enough to tell a damaged entry from a whole one.
std::uint64_t mix(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    return hash;
}

std::uint64_t entryCheck(std::uint64_t seed, std::uint64_t generation, std::uint32_t length, std::int64_t at,
                         const unsigned char* id) {
    std::uint64_t hash = mix(seed, &generation, sizeof generation);
    hash = mix(hash, &length, sizeof length);
    hash = mix(hash, &at, sizeof at);
    return mix(hash, id, length);
}

std::size_t entrySize(std::size_t length) { return kEntryHead + ((length + 7) & ~std::size_t(7)); }

std::string seconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

DeliveryJournal::DeliveryJournal(int fd, unsigned char* map) : m_fd(fd), m_map(map) {}

DeliveryJournal::~DeliveryJournal() {
    ::munmap(m_map, kSize);
    ::close(m_fd);
}

std::uint64_t DeliveryJournal::appSeed() const {
    const std::uint64_t length = load(m_map + 24);
    return mix(0xcbf29ce484222325ULL, m_map + 32, length);
}

std::unique_ptr<DeliveryJournal> DeliveryJournal::open(const std::string& path, std::vector<Entry>& entries,
                                                       std::string& appId, std::string& error) {
    entries.clear();
    appId.clear();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = path + ": " + std::strerror(errno);
            return nullptr;
        }
        struct stat st {};
        const bool sized = ::fstat(fd, &st) == 0 &&
                           (st.st_size == 0 || st.st_size == static_cast<off_t>(kSize)) &&
                           S_ISREG(st.st_mode);
        // Every block is taken now: a store into a mapped page the file
        // system cannot back would end the process (SIGBUS).
        int code = sized ? ::posix_fallocate(fd, 0, kSize) : 0;
        void* map = MAP_FAILED;
        if (sized && code == 0) map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (sized && (code != 0 || map == MAP_FAILED)) {
            error = path + ": " + std::strerror(code != 0 ? code : errno);
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<DeliveryJournal> journal;
        std::string why = "its size is wrong";
        if (sized) {
            journal.reset(new DeliveryJournal(fd, static_cast<unsigned char*>(map)));
            unsigned char* m = journal->m_map;
            const std::uint64_t magic = loadPublished(m);
            if (magic == 0 && load(m + 16) == 0) {
                // New, or made by a process killed before its header was
                // whole: no entry can be valid in it.
                store(m + 8, kSize);
                store(m + 16, 1);
                store(m + 24, 0);
                publish(m, kMagic);
            }
            if (loadPublished(m) == kMagic && load(m + 8) == kSize && load(m + 24) <= kAppIdMost) {
                journal->m_seed = journal->appSeed();
                std::vector<Entry> found;
                std::size_t end = kFirstEntry;
                const bool whole = journal->read(found, end);
                // The first file's entries and owner stand when it was
                // damaged and this one is new.
                if (entries.empty()) {
                    appId.assign(reinterpret_cast<const char*>(m + 32), load(m + 24));
                    entries = std::move(found);
                }
                if (whole) {
                    journal->m_end = end;
                    return journal;
                }
                why = "an entry is damaged";
            } else {
                why = "its header is damaged";
            }
            journal.reset();
        } else {
            ::close(fd);
        }
        // What it held is replayed all the same; the file is kept for
        // whoever wants to look at it.
        const std::string aside = path + ".corrupt-" + seconds();
        if (std::rename(path.c_str(), aside.c_str()) != 0) {
            error = path + " is damaged and cannot be moved aside: " + std::strerror(errno);
            return nullptr;
        }
        diag(DiagLevel::Error, "delivery journal " + path + " could not be read (" + why +
                                   "): moved aside as " + aside + ", a new one is started");
    }
    error = path + " cannot be made";
    return nullptr;
}

bool DeliveryJournal::read(std::vector<Entry>& entries, std::size_t& end) const {
    const std::uint64_t generation = load(m_map + 16);
    std::size_t at = kFirstEntry;
    while (at + kEntryHead <= kSize) {
        const unsigned char* entry = m_map + at;
        // An older generation's entry or a slot never written: the end.
        if (loadPublished(entry) != generation) break;
        const std::uint64_t length = load(entry + 16);
        if (length > kSize - at - kEntryHead) return false;
        const std::int64_t time = static_cast<std::int64_t>(load(entry + 24));
        if (entryCheck(m_seed, generation, static_cast<std::uint32_t>(length), time, entry + kEntryHead) !=
            load(entry + 8))
            return false;
        entries.push_back({std::string(reinterpret_cast<const char*>(entry + kEntryHead), length), time});
        at += entrySize(length);
        end = at;
    }
    return true;
}

std::vector<DeliveryJournal::Entry> DeliveryJournal::entries() const {
    std::vector<Entry> list;
    std::size_t end = kFirstEntry;
    read(list, end);
    return list;
}

bool DeliveryJournal::append(const std::string& id, std::int64_t at) {
    if (id.size() > kSize || entrySize(id.size()) > kSize - m_end) return false;
    unsigned char* entry = m_map + m_end;
    const std::uint64_t generation = load(m_map + 16);
    const auto length = static_cast<std::uint32_t>(id.size());
    std::memcpy(entry + kEntryHead, id.data(), id.size());
    store(entry + 16, length);
    store(entry + 24, static_cast<std::uint64_t>(at));
    store(entry + 8,
          entryCheck(m_seed, generation, length, at, reinterpret_cast<const unsigned char*>(id.data())));
    publish(entry, generation);
    m_end += entrySize(id.size());
    return true;
}

void DeliveryJournal::reset(const std::string& appId) {
    // The new generation first: from this store on no old entry is valid,
    // whatever happens to the name below.
    publish(m_map + 16, load(m_map + 16) + 1);
    m_end = kFirstEntry;
    const std::size_t length = appId.size() < kAppIdMost ? appId.size() : kAppIdMost;
    if (load(m_map + 24) != length || std::memcmp(m_map + 32, appId.data(), length) != 0) {
        std::memcpy(m_map + 32, appId.data(), length);
        store(m_map + 24, length);
        m_seed = appSeed();
    }
}

}  // namespace tarvo
