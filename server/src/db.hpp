// SQLite storage: one connection shared by all request threads behind a mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace brivana {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Db {
public:
    explicit Db(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql);
    int64_t last_insert_id() const;
    int changes() const;
    sqlite3* handle() const { return db_; }

    // Held by a request for the whole of its work on the database.
    std::recursive_mutex mu;

private:
    void migrate();
    sqlite3* db_ = nullptr;
};

// A prepared statement; values are always bound, never spliced into SQL text.
class Stmt {
public:
    Stmt(Db& db, const char* sql);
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
    Stmt& bind_blob(int i, std::string_view v);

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
    bool is_null(int col) const;

private:
    Db& db_;
    sqlite3_stmt* st_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT; rolls back when left without commit().
class Tx {
public:
    explicit Tx(Db& db);
    ~Tx();
    void commit();

private:
    Db& db_;
    bool done_ = false;
};

}  // namespace brivana
