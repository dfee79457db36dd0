// DeliveryStore on SQLite: the one place SQLite's errors become diagnostic
// lines and refusals.
#include "push/delivery_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "util/diag.h"

namespace tarvo {

namespace {

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// The table of an application's ids (its name the application id in
// hexadecimal: nothing of the host's text reaches the SQL but digits) and
// the statements that make it.
std::string tableOf(const std::string& appId) { return "\"seen_" + hex(appId) + "\""; }

std::string schemaOf(const std::string& appId) {
    return "CREATE TABLE IF NOT EXISTS " + tableOf(appId) +
           "(id TEXT PRIMARY KEY NOT NULL, at INTEGER NOT NULL) WITHOUT ROWID;"
           "CREATE INDEX IF NOT EXISTS \"at_" +
           hex(appId) + "\" ON " + tableOf(appId) + "(at, id);";
}

// True when the file is not a database SQLite can read, as opposed to one it
// cannot get at (locked, unreadable folder).
bool unreadable(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

// Opens the file as a store: the lock taken, WAL on, the contents checked.
// Returns the SQLite code of the step that failed (SQLITE_OK on success).
int openDatabase(const std::string& path, sqlite3** db, std::string& error) {
    // Made here with the owner's permissions only; SQLite gives its WAL
    // and index files the same.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return SQLITE_CANTOPEN;
    }
    ::close(fd);
    int code = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        error = *db ? sqlite3_errmsg(*db) : sqlite3_errstr(code);
        return code;
    }
    sqlite3_extended_result_codes(*db, 0);
    // The exclusive lock, taken by the first write below and kept until
    // close, is what refuses a second client on the same file.
    const char* setup =
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS tarvo_store(version INTEGER NOT NULL); COMMIT;";
    if (!exec(*db, setup, error)) return sqlite3_errcode(*db);
    sqlite3_stmt* check = nullptr;
    code = sqlite3_prepare_v2(*db, "PRAGMA quick_check", -1, &check, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(check);
        if (code == SQLITE_ROW) {
            const unsigned char* verdict = sqlite3_column_text(check, 0);
            code = verdict && std::strcmp(reinterpret_cast<const char*>(verdict), "ok") == 0 ? SQLITE_OK
                                                                                             : SQLITE_CORRUPT;
        }
    }
    sqlite3_finalize(check);
    if (code != SQLITE_OK) error = code == SQLITE_CORRUPT ? "the file is damaged" : sqlite3_errmsg(*db);
    return code;
}

void closeDatabase(sqlite3*& db) {
    if (db) sqlite3_close(db);
    db = nullptr;
}

}  // namespace

std::unique_ptr<DeliveryStore> DeliveryStore::open(const Options& options, std::string& error) {
    sqlite3* db = nullptr;
    std::string why;
    int code = openDatabase(options.path, &db, why);
    if (unreadable(code)) {
        closeDatabase(db);
        // Kept for whoever wants to look at it; the store starts anew.
        const std::string aside = options.path + ".corrupt-" +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
        if (std::rename(options.path.c_str(), aside.c_str()) != 0) {
            error = "delivery store " + options.path +
                    " is damaged and cannot be moved aside: " + std::strerror(errno);
            return nullptr;
        }
        for (const char* suffix : {"-wal", "-shm"}) {
            const std::string side = options.path + suffix;
            if (std::rename(side.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT)
                std::remove(side.c_str());
        }
        diag(DiagLevel::Error, "delivery store " + options.path + " could not be read (" + why +
                                   "): moved aside as " + aside + ", a new one is started");
        code = openDatabase(options.path, &db, why);
    }
    if (code != SQLITE_OK) {
        closeDatabase(db);
        error = code == SQLITE_BUSY || code == SQLITE_LOCKED
                    ? "delivery store " + options.path + " is in use by another client"
                    : "delivery store " + options.path + " cannot be opened: " + why;
        return nullptr;
    }
    std::unique_ptr<DeliveryStore> store(new DeliveryStore(db, options));
    if (!store->prepare(why)) {
        error = "delivery store " + options.path + " cannot be used: " + why;
        return nullptr;
    }
    // Behind the database's lock: a second client never gets this far.
    if (!store->openJournal(why)) {
        error = "delivery store " + options.path + " cannot be used: " + why;
        return nullptr;
    }
    return store;
}

DeliveryStore::DeliveryStore(sqlite3* db, const Options& options)
    : m_db(db), m_options(options), m_table(tableOf(options.appId)) {
    if (m_options.maxIds < 1) m_options.maxIds = 1;
    if (m_options.maxAgeS < 1) m_options.maxAgeS = 1;
}

bool DeliveryStore::openJournal(std::string& error) {
    if (m_options.appId.size() > DeliveryJournal::kAppIdMost) return true;  // each id committed on its own
    const std::string path = m_options.path + "-handled";
    std::vector<DeliveryJournal::Entry> entries;
    std::string owner;
    std::string why;
    m_journal = DeliveryJournal::open(path, entries, owner, why);
    if (!m_journal) {
        diag(DiagLevel::Error, "delivery store " + m_options.path + ": no journal (" + why +
                                   "), each id is committed on its own");
        return true;
    }
    // Ids handed over after the last commit of the previous client, of
    // whichever application it had open.
    if (!entries.empty() && !fold(owner, entries, error)) return false;
    m_journal->reset(m_options.appId);
    m_kept = size();
    return true;
}

bool DeliveryStore::fold(const std::string& appId, const std::vector<DeliveryJournal::Entry>& entries,
                         std::string& error) {
    const std::string table = tableOf(appId);
    const std::string schema = "BEGIN;" + schemaOf(appId);
    if (!exec(m_db, schema.c_str(), error)) {
        exec(m_db, "ROLLBACK", error);
        return false;
    }
    sqlite3_stmt* insert = nullptr;
    // The journal's entry is the newest handling of its id.
    const std::string sql = "INSERT OR REPLACE INTO " + table + "(id, at) VALUES(?1, ?2)";
    bool written = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; written && i < entries.size(); ++i) {
        const DeliveryJournal::Entry& entry = entries[i];
        sqlite3_bind_text(insert, 1, entry.id.data(), static_cast<int>(entry.id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, entry.at);
        written = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    if (!written) error = sqlite3_errmsg(m_db);
    sqlite3_finalize(insert);
    if (written && exec(m_db, "COMMIT", error)) return true;
    std::string ignored;
    exec(m_db, "ROLLBACK", ignored);
    return false;
}

DeliveryStore::~DeliveryStore() {
    commit();
    for (sqlite3_stmt* statement : {m_find, m_insert, m_pruneAge, m_pruneCount, m_count, m_claim, m_release})
        sqlite3_finalize(statement);
    sqlite3_close(m_db);
}

bool DeliveryStore::prepare(std::string& error) {
    if (!exec(m_db, schemaOf(m_options.appId).c_str(), error)) return false;
    const std::pair<sqlite3_stmt**, std::string> statements[] = {
        {&m_find, "SELECT at FROM " + m_table + " WHERE id = ?1"},
        {&m_insert, "INSERT OR REPLACE INTO " + m_table + "(id, at) VALUES(?1, ?2)"},
        {&m_pruneAge, "DELETE FROM " + m_table + " WHERE at < ?1"},
        {&m_pruneCount,
         "DELETE FROM " + m_table + " WHERE id IN (SELECT id FROM " + m_table + " ORDER BY at, id LIMIT ?1)"},
        {&m_count, "SELECT count(*) FROM " + m_table},
        {&m_claim, "INSERT OR IGNORE INTO " + m_table + "(id, at) VALUES(?1, ?2)"},
        {&m_release, "DELETE FROM " + m_table + " WHERE id = ?1"},
    };
    for (const auto& [statement, sql] : statements) {
        if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) !=
            SQLITE_OK) {
            error = sqlite3_errmsg(m_db);
            return false;
        }
    }
    m_kept = size();
    return true;
}

namespace {
std::atomic<std::int64_t (*)()> s_defaultClock{nullptr};
}  // namespace

void DeliveryStore::setDefaultClock(std::int64_t (*clock)()) { s_defaultClock = clock; }

std::int64_t DeliveryStore::now() const {
    if (m_options.clock) return m_options.clock();
    if (std::int64_t(*clock)() = s_defaultClock.load()) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool DeliveryStore::handled(const std::string& id) {
    sqlite3_bind_text(m_find, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int code = sqlite3_step(m_find);
    const bool found = code == SQLITE_ROW && sqlite3_column_int64(m_find, 0) >= now() - m_options.maxAgeS;
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        diag(DiagLevel::Error, std::string("delivery store: ") + sqlite3_errmsg(m_db));
    sqlite3_reset(m_find);
    return found;
}

bool DeliveryStore::begin() {
    if (m_inBatch) return true;
    std::string error;
    if (!exec(m_db, "BEGIN", error)) {
        diag(DiagLevel::Error, "delivery store: " + error);
        return false;
    }
    m_inBatch = true;
    if (m_refold) refold();
    return true;
}

void DeliveryStore::refold() {
    m_refold = false;
    for (const DeliveryJournal::Entry& entry : m_journal->entries()) {
        sqlite3_bind_text(m_insert, 1, entry.id.data(), static_cast<int>(entry.id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_insert, 2, entry.at);
        if (sqlite3_step(m_insert) == SQLITE_DONE) ++m_kept;
        sqlite3_reset(m_insert);
    }
}

void DeliveryStore::confirm(const std::string& id) {
    if (!m_inBatch) return;  // not recorded: the database could not open a batch
    if (m_journal && m_journal->append(id, now())) return;
    // No room: the batch is committed here, this id with it.
    if (!commit()) m_failed = true;
}

bool DeliveryStore::claim(const std::string& id) {
    if (!begin()) return !handled(id);
    sqlite3_bind_text(m_claim, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_claim, 2, now());
    const int code = sqlite3_step(m_claim);
    const bool inserted = code == SQLITE_DONE && sqlite3_changes(m_db) > 0;
    if (code != SQLITE_DONE) diag(DiagLevel::Error, std::string("delivery store: ") + sqlite3_errmsg(m_db));
    sqlite3_reset(m_claim);
    if (inserted) {
        ++m_kept;
        ++m_sincePrune;
        return true;
    }
    // Kept already (or the write failed): new again only past the age bound.
    if (handled(id)) return false;
    remember(id);
    return true;
}

void DeliveryStore::release(const std::string& id) {
    sqlite3_bind_text(m_release, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(m_release) == SQLITE_DONE && sqlite3_changes(m_db) > 0) --m_kept;
    sqlite3_reset(m_release);
}

void DeliveryStore::remember(const std::string& id) {
    if (!begin()) return;
    sqlite3_bind_text(m_insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_insert, 2, now());
    if (sqlite3_step(m_insert) == SQLITE_DONE) {
        ++m_kept;
    } else {
        diag(DiagLevel::Error, std::string("delivery store: ") + sqlite3_errmsg(m_db));
    }
    sqlite3_reset(m_insert);
    ++m_sincePrune;
}

void DeliveryStore::prune() {
    sqlite3_bind_int64(m_pruneAge, 1, now() - m_options.maxAgeS);
    if (sqlite3_step(m_pruneAge) == SQLITE_DONE) m_kept -= sqlite3_changes(m_db);
    sqlite3_reset(m_pruneAge);
    // The count is kept here rather than counted: counting reads the whole
    // table. An id replaced after it aged out counts twice until the next
    // open, which prunes one id early at most.
    // Past a large bound the table may run over by a sixteenth before the
    // oldest go, in one delete: deleting a few ids at every commit rewrites
    // the same pages again and again.
    const std::int64_t over = m_kept - m_options.maxIds;
    if (over > m_options.maxIds / 16) {
        sqlite3_bind_int64(m_pruneCount, 1, over);
        if (sqlite3_step(m_pruneCount) == SQLITE_DONE) m_kept -= sqlite3_changes(m_db);
        sqlite3_reset(m_pruneCount);
    }
    m_sincePrune = 0;
}

bool DeliveryStore::commit() {
    const bool failed = m_failed;
    m_failed = false;
    if (!m_inBatch) return !failed;
    // Inside the batch's transaction, so the bounds cost no write of their own.
    if (m_sincePrune > 0) prune();
    m_inBatch = false;
    std::string error;
    if (exec(m_db, "COMMIT", error)) {
        // Everything the journal held is in the database now.
        if (m_journal) m_journal->reset(m_options.appId);
        return !failed;
    }
    diag(DiagLevel::Error, "delivery store: " + error);
    exec(m_db, "ROLLBACK", error);
    // The journal's ids went with the transaction: the next batch writes
    // them again.
    m_refold = m_journal && !m_journal->empty();
    return false;
}

std::int64_t DeliveryStore::size() {
    std::int64_t count = 0;
    if (sqlite3_step(m_count) == SQLITE_ROW) count = sqlite3_column_int64(m_count, 0);
    sqlite3_reset(m_count);
    return count;
}

}  // namespace tarvo
