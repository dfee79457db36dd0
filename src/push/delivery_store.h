// The durable record of message ids a host has handled, so that a message
// reaches the handler once across reconnects, crashes and restarts.
#ifndef TARVO_PUSH_DELIVERY_STORE_H
#define TARVO_PUSH_DELIVERY_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "push/delivery_journal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvo {

// Seen ids in an SQLite database (WAL), one table per application id,
// bounded by count and by age and pruned as it goes (a count bound of n may
// be passed by n/16 between two prunes). Writes of one batch of
// received messages share one transaction: the first remember() opens it and
// commit() (which the session posts behind the batch) ends it. An id
// confirm()ed in the open batch is durable at once: it goes to a
// DeliveryJournal beside the database (FILE-handled), which the commit
// empties and the next open folds into the database, so a host killed
// before the commit never sees it again (without a journal, or for an id
// that does not fit, the batch is committed there and then). A file that
// cannot be read as a store is moved aside as FILE.corrupt-<seconds> with a
// diagnostic line and a new one is made; a second client on the same file
// is refused (SQLite's own exclusive lock, taken before the journal is
// touched). A new file is created with mode 0600. One thread at a time (the
// session's I/O thread).
class DeliveryStore {
public:
    // Seconds since 1970; a seam for tests of the age bound.
    using Clock = std::function<std::int64_t()>;

    struct Options {
        std::string path;
        std::string appId;
        std::int64_t maxIds = 10000;
        std::int64_t maxAgeS = 604800;
        Clock clock;  // empty: the system clock
    };

    // The clock of stores opened without one of their own, for tests of the
    // age bound through a whole client; null restores the system clock.
    // Set it before the clients that read it exist.
    static void setDefaultClock(std::int64_t (*clock)());

    // Opens (or makes) the store; null with `error` set when it cannot be
    // used at all (a folder that cannot be written, a store in use).
    static std::unique_ptr<DeliveryStore> open(const Options& options, std::string& error);
    ~DeliveryStore();
    DeliveryStore(const DeliveryStore&) = delete;
    DeliveryStore& operator=(const DeliveryStore&) = delete;

    // True when `id` was handed to the handler and is still within the bounds.
    bool handled(const std::string& id);
    // Records `id` as handled now (inside the batch's transaction).
    void remember(const std::string& id);
    // handled() and remember() in one step, for the common case of a new id:
    // false when `id` is handled and within the bounds; otherwise records it
    // (inside the batch's transaction) and returns true. release() takes a
    // claimed id back (its handler did not return normally).
    bool claim(const std::string& id);
    void release(const std::string& id);
    // Makes a claimed id durable now: its handler has returned normally.
    void confirm(const std::string& id);
    // Ends the batch's transaction, if one is open. Returns false (with a
    // diagnostic line) when the write failed.
    bool commit();
    // True while a batch's transaction is open.
    bool inBatch() const { return m_inBatch; }
    // Ids kept now (for tests and statistics).
    std::int64_t size();

private:
    DeliveryStore(sqlite3* db, const Options& options);
    bool prepare(std::string& error);
    bool begin();
    // Folds the journal's entries (of `appId`) into the database in a
    // transaction of their own; false with `error` when the write failed.
    bool fold(const std::string& appId, const std::vector<DeliveryJournal::Entry>& entries,
              std::string& error);
    // Opens the journal and folds what it holds; false with `error` when the
    // fold failed.
    bool openJournal(std::string& error);
    // Writes the journal's entries into the open transaction.
    void refold();
    void prune();
    std::int64_t now() const;

    sqlite3* m_db;
    Options m_options;
    std::string m_table;
    sqlite3_stmt* m_find = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_pruneAge = nullptr;
    sqlite3_stmt* m_pruneCount = nullptr;
    sqlite3_stmt* m_count = nullptr;
    sqlite3_stmt* m_claim = nullptr;
    sqlite3_stmt* m_release = nullptr;
    bool m_inBatch = false;
    std::unique_ptr<DeliveryJournal> m_journal;
    // The journal holds ids that a failed commit took out of the database.
    bool m_refold = false;
    // A commit inside the batch failed: the batch's commit reports it.
    bool m_failed = false;
    // Ids in the table, as far as this client wrote them.
    std::int64_t m_kept = 0;
    // Remembered ids since the last prune: pruning runs every so often, not
    // on every message.
    std::int64_t m_sincePrune = 0;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_DELIVERY_STORE_H
