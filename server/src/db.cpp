/*
 * Stores the server's data in SQLite through one write connection and a pool of read-only
 * connections, each of which keeps its prepared statements for reuse. Db opens the file privately,
 * sets WAL and durability, and migrates the schema when it is constructed. read() lends a pooled
 * reader, or for a non-file database the write connection under its lock. Stmt takes a statement
 * from a Conn and gives it back when destroyed, and Tx wraps BEGIN IMMEDIATE and COMMIT while
 * holding the write lock. Work on the write connection expects the caller to hold Db::lock().
 */
#include "db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brivana {

namespace {

const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS techs (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  pw_hash TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tech_logins (
  token_hash TEXT PRIMARY KEY,
  tech_id INTEGER NOT NULL REFERENCES techs(id) ON DELETE CASCADE,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  status TEXT NOT NULL,
  created INTEGER NOT NULL,
  created_by INTEGER,
  tech_id INTEGER,
  started INTEGER NOT NULL DEFAULT 0,
  ended INTEGER NOT NULL DEFAULT 0,
  client_name TEXT,
  client_platform TEXT,
  client_token_hash TEXT,
  joined INTEGER NOT NULL DEFAULT 0,
  join_seq INTEGER NOT NULL DEFAULT 0,
  rating INTEGER,
  comment TEXT,
  usage_total INTEGER NOT NULL DEFAULT 0,
  usage_relay INTEGER NOT NULL DEFAULT 0,
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  n_files INTEGER NOT NULL DEFAULT 0,
  n_messages INTEGER NOT NULL DEFAULT 0,
  n_signals INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_code ON sessions(code, status);
CREATE INDEX IF NOT EXISTS sessions_status ON sessions(status, join_seq);
CREATE TABLE IF NOT EXISTS signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  sender TEXT NOT NULL,
  target TEXT NOT NULL,
  type TEXT NOT NULL,
  payload TEXT,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS signals_session ON signals(session_id, id);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  sender TEXT NOT NULL,
  author TEXT NOT NULL,
  body TEXT NOT NULL,
  at INTEGER NOT NULL,
  file_id INTEGER
);
CREATE INDEX IF NOT EXISTS messages_session ON messages(session_id, id);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  sender TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  dl_key TEXT NOT NULL,
  data BLOB NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS files_session ON files(session_id, id);
)SQL";

// Columns added after the first release, with how existing rows get their values.
struct AddedColumn {
    // The column that migrate adds to sessions when it is missing.
    const char* name;
    // SQL run once right after the column is added, so that existing sessions get counts matching
    // their rows instead of the default 0.
    const char* fill;
};
const AddedColumn kQuotaColumns[] = {
    {"stored_bytes",
     "UPDATE sessions SET stored_bytes = "
     "IFNULL((SELECT SUM(size) FROM files WHERE session_id = sessions.id), 0) + "
     "IFNULL((SELECT SUM(LENGTH(body)) FROM messages WHERE session_id = sessions.id), 0) + "
     "IFNULL((SELECT SUM(LENGTH(payload)) FROM signals WHERE session_id = sessions.id), 0)"},
    {"n_files",
     "UPDATE sessions SET n_files = (SELECT COUNT(*) FROM files WHERE session_id = sessions.id)"},
    {"n_messages",
     "UPDATE sessions SET n_messages = (SELECT COUNT(*) FROM messages WHERE session_id = "
     "sessions.id AND file_id IS NULL)"},
    {"n_signals",
     "UPDATE sessions SET n_signals = (SELECT COUNT(*) FROM signals WHERE session_id = "
     "sessions.id AND sender <> 'system')"},
};

// A database in a file of its own name: not in memory, not a private temporary one, not a URI.
bool isPlainFile(const std::string& path) {
    // An empty path is SQLite's private temporary database and a "file:" prefix is a URI, so
    // neither names a file that can be chmod-ed or shared by reader connections.
    return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

// Statements kept per connection at most; the server's own SQL texts are far fewer.
constexpr size_t kMaxKept = 512;

sqlite3* openConnection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    // A failed open can still hand back a handle that holds the error text, so the handle is read
    // before it is closed.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DbError("cannot open database '" + path + "': " + msg);
    }
    // A connection that meets a lock held by another connection retries for up to 10 s before a
    // statement fails with a busy error.
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// Password hashes and uploads live in the file: only its owner may read it. SQLite gives the
// -wal and -shm files the same mode as the database file.
void makePrivate(const std::string& path) {
    if (!isPlainFile(path)) return;
    // Runs before SQLite opens the path, so a new database file is created with mode 0600; an
    // existing file is only tightened when group or other bits are set.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // sqlite3_open reports the reason
    struct stat st {};
    if (fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace

Conn::~Conn() {
    // Kept statements are finalized first; sqlite3_close_v2 defers the real close until any
    // statement still outstanding is finalized.
    for (auto& [sql, list] : kept_)
        for (sqlite3_stmt* st : list) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Conn::take(const char* sql) {
    auto it = kept_.find(sql);
    // Kept statements are reused last in, first out, and the map is keyed by the SQL text, so
    // equal texts from different pointers share one list.
    if (it != kept_.end() && !it->second.empty()) {
        sqlite3_stmt* st = it->second.back();
        it->second.pop_back();
        --keptCount_;
        return st;
    }
    sqlite3_stmt* st = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused many times.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        throw DbError(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    }
    return st;
}

void Conn::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw DbError(msg);
    }
}

void Conn::give(const char* sql, sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // The cap counts statements across all texts; past 512 a returned statement is finalized
    // instead of kept.
    if (keptCount_ >= kMaxKept) {
        sqlite3_finalize(st);
        return;
    }
    kept_[sql].push_back(st);
    ++keptCount_;
}

// Reader connections are used only for a plain file, since a ":memory:" or temporary database is
// private to the connection that opened it.
Db::Db(const std::string& path) : path_(path), separateReaders_(isPlainFile(path)) {
    makePrivate(path);
    writer_ = std::make_unique<Conn>(
        openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX));
    // Foreign keys, and with them the ON DELETE CASCADE of tech_logins, are set per connection and
    // apply only on this write connection.
    exec("PRAGMA foreign_keys = ON");
    if (path != ":memory:") {
        exec("PRAGMA journal_mode = WAL");
        // Every answered change is on disk, also after a power cut.
        exec("PRAGMA synchronous = FULL");
    }
    migrate();
}

Db::~Db() {
    // Idle readers are closed before the writer.
    idleReaders_.clear();
    writer_.reset();
}

std::unique_ptr<Conn> Db::openReader() {
    // Read-write at the file level, so that the connection can use the WAL index like the
    // writer does; query_only keeps it from changing anything.
    auto conn =
        std::make_unique<Conn>(openConnection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    conn->exec("PRAGMA query_only = ON");
    return conn;
}

Db::Reader Db::read() {
    // Without separate readers the Reader locks the write lock and keeps it for its whole life.
    if (!separateReaders_) return Reader(*this, nullptr);
    {
        std::lock_guard<std::mutex> g(poolMu_);
        if (!idleReaders_.empty()) {
            auto conn = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return Reader(*this, std::move(conn));
        }
    }
    // A new connection is opened outside poolMu_, so other threads can still take or return pooled
    // readers meanwhile.
    auto conn = openReader();
    {
        std::lock_guard<std::mutex> g(poolMu_);
        ++readersOpened_;
    }
    return Reader(*this, std::move(conn));
}

size_t Db::readersOpened() const {
    std::lock_guard<std::mutex> g(poolMu_);
    return readersOpened_;
}

Db::Reader::Reader(Db& db, std::unique_ptr<Conn> pooled) : db_(&db), pooled_(std::move(pooled)) {
    if (pooled_) {
        conn_ = pooled_.get();
    } else {
        lock_ = db.lock();
        conn_ = db.writer_.get();
    }
}

Db::Reader::~Reader() {
    if (!pooled_) return;
    std::lock_guard<std::mutex> g(db_->poolMu_);
    // The connection goes back to the pool for the next read(), with its kept statements.
    db_->idleReaders_.push_back(std::move(pooled_));
}

void Db::exec(const char* sql) {
    writer_->exec(sql);
}

void Db::migrate() {
    // Holds the write lock for the whole migration, since Stmt on Db uses the write connection.
    auto lk = lock();
    exec(kSchema);
    for (const AddedColumn& col : kQuotaColumns) {
        Stmt has(*this, "SELECT 1 FROM pragma_table_info('sessions') WHERE name = ?");
        has.args(col.name);
        if (has.step()) continue;
        exec((std::string("ALTER TABLE sessions ADD COLUMN ") + col.name +
              " INTEGER NOT NULL DEFAULT 0")
                 .c_str());
        exec(col.fill);
    }
    // Signals only matter while a session runs; those of sessions over for a day are dropped.
    // Messages, files and ratings stay as the session's record.
    Stmt prune(*this,
               "DELETE FROM signals WHERE session_id IN (SELECT id FROM sessions WHERE "
               "status IN ('ended', 'cancelled') AND ended > 0 AND ended < strftime('%s', 'now') - "
               "86400)");
    prune.run();
}

int64_t Db::lastInsertId() const {
    // Reports on the write connection's last insert, so it is only meaningful while the caller
    // still holds db.lock() from that insert.
    return sqlite3_last_insert_rowid(writer_->handle());
}
int Db::changes() const {
    return sqlite3_changes(writer_->handle());
}

Stmt::Stmt(Conn& conn, const char* sql) : conn_(conn), sql_(sql), st_(conn.take(sql)) {}

Stmt::~Stmt() {
    conn_.give(sql_, st_);
}

Stmt& Stmt::bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after binding;
    // parameter indices start at 1.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind(int i, std::nullptr_t) {
    sqlite3_bind_null(st_, i);
    return *this;
}
Stmt& Stmt::bindBlob(int i, std::string_view v) {
    sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT);
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any result other than a row or done throws, including a busy timeout or a constraint
    // violation.
    throw DbError(std::string("step failed: ") + sqlite3_errmsg(conn_.handle()));
}

void Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

int64_t Stmt::i64(int col) const {
    return sqlite3_column_int64(st_, col);
}
double Stmt::dbl(int col) const {
    return sqlite3_column_double(st_, col);
}
std::string Stmt::text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // A NULL column gives an empty string here, so isNull is needed to tell NULL from "".
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}
std::string Stmt::blob(int col) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}
bool Stmt::isNull(int col) const {
    return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

Tx::Tx(Db& db) : db_(db), lock_(db.lock()) {
    // IMMEDIATE takes SQLite's write lock at the start, so a later write in the transaction does
    // not fail on lock upgrade.
    Stmt(db_, "BEGIN IMMEDIATE").run();
}
Tx::~Tx() {
    if (!done_) {
        try {
            // Errors are swallowed because a destructor must not throw; a failed COMMIT leaves
            // done_ false, so this rollback is attempted.
            Stmt(db_, "ROLLBACK").run();
        } catch (...) {}
    }
}
void Tx::commit() {
    Stmt(db_, "COMMIT").run();
    done_ = true;
}

}  // namespace brivana
