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
    const char* name;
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

// Password hashes and uploads live in the file: only its owner may read it. SQLite gives the
// -wal and -shm files the same mode as the database file.
void makePrivate(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // sqlite3_open reports the reason
    struct stat st {};
    if (fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace

Db::Db(const std::string& path) {
    makePrivate(path);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("cannot open database '" + path + "': " + msg);
    }
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA foreign_keys = ON");
    if (path != ":memory:") {
        exec("PRAGMA journal_mode = WAL");
        // Every answered change is on disk, also after a power cut.
        exec("PRAGMA synchronous = FULL");
    }
    migrate();
}

Db::~Db() {
    if (db_) sqlite3_close_v2(db_);
}

void Db::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw DbError(msg);
    }
}

void Db::migrate() {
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
    return sqlite3_last_insert_rowid(db_);
}
int Db::changes() const {
    return sqlite3_changes(db_);
}

Stmt::Stmt(Db& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &st_, nullptr) != SQLITE_OK) {
        throw DbError(std::string("prepare failed: ") + sqlite3_errmsg(db.handle()));
    }
}

Stmt::~Stmt() {
    sqlite3_finalize(st_);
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
    throw DbError(std::string("step failed: ") + sqlite3_errmsg(db_.handle()));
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
    db_.exec("BEGIN IMMEDIATE");
}
Tx::~Tx() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {}
    }
}
void Tx::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace brivana
