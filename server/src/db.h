// SQLite storage: one connection for writes, shared by the request threads behind a mutex, and
// connections of their own for reads, which WAL lets go on while a write commits. Each
// connection keeps its prepared statements for the next request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brivana {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One SQLite connection and the statements prepared on it that are not in use.
class Conn {
public:
    explicit Conn(sqlite3* db) : db_(db) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    sqlite3* handle() const { return db_; }
    void exec(const char* sql);
    // A statement for this SQL text: a kept one when there is one, else newly prepared.
    sqlite3_stmt* take(const char* sql);
    // Gives a statement back, reset and without values, for the next take of its text.
    void give(const char* sql, sqlite3_stmt* st);

private:
    sqlite3* db_;
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> kept_;
    size_t keptCount_ = 0;
};

class Db {
public:
    explicit Db(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Every use of the write connection holds this lock; a thread may take it again while it
    // holds it (a transaction and the statements inside it).
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() {
        return std::unique_lock<std::recursive_mutex>(mu_);
    }

    // A read connection lent to one thread until the reader goes. It sees what was committed
    // when each of its statements started, never a write still in progress. Without a database
    // file (":memory:") the reads go through the write connection under its lock.
    class Reader {
    public:
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        Conn& conn() { return *conn_; }

    private:
        friend class Db;
        Reader(Db& db, std::unique_ptr<Conn> pooled);
        Db* db_;
        std::unique_ptr<Conn> pooled_;  // null when borrowing the write connection
        std::unique_lock<std::recursive_mutex> lock_;
        Conn* conn_;
    };
    [[nodiscard]] Reader read();

    void exec(const char* sql);
    int64_t lastInsertId() const;
    int changes() const;
    Conn& writer() { return *writer_; }

    // Read connections opened so far (for tests).
    size_t readersOpened() const;

private:
    void migrate();
    std::unique_ptr<Conn> openReader();
    std::string path_;
    bool separateReaders_ = false;
    std::unique_ptr<Conn> writer_;
    std::recursive_mutex mu_;
    mutable std::mutex poolMu_;
    std::vector<std::unique_ptr<Conn>> idleReaders_;
    size_t readersOpened_ = 0;
};

// A prepared statement; values are always bound, never spliced into SQL text.
class Stmt {
public:
    // On the write connection: the caller holds db.lock().
    Stmt(Db& db, const char* sql) : Stmt(db.writer(), sql) {}
    Stmt(Db::Reader& reader, const char* sql) : Stmt(reader.conn(), sql) {}
    Stmt(Conn& conn, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, std::nullptr_t);
    Stmt& bindBlob(int i, std::string_view v);

    template <typename... A>
    Stmt& args(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // True when a row is ready; false when done. Throws on error.
    bool step();
    void run() {
        while (step()) {}
    }
    // Rewinds the statement and clears its values, ready for the next row.
    void reset();

    int64_t i64(int col) const;
    double dbl(int col) const;
    std::string text(int col) const;
    std::string blob(int col) const;
    bool isNull(int col) const;

private:
    Conn& conn_;
    const char* sql_;
    sqlite3_stmt* st_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT under the database lock, which it holds from construction to
// destruction; rolls back when left without commit().
class Tx {
public:
    explicit Tx(Db& db);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    void commit();

private:
    Db& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool done_ = false;
};

}  // namespace brivana
