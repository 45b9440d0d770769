// The database file: private to its owner and written through to disk at every commit; reads on
// connections of their own that never see a write in progress; statements kept between uses.
#include "db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brivana {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/brivana-db-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(Storage, DatabaseFilesAreOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    const mode_t old = umask(022);
    {
        Db db((dir.path() / "new.db").string());
        db.exec("INSERT INTO techs (login, name, pw_hash, created) VALUES ('a', 'b', 'c', 1)");
        for (const char* name : {"new.db", "new.db-wal", "new.db-shm"}) {
            const fs::path p = dir.path() / name;
            if (fs::exists(p)) {
                EXPECT_EQ(modeOf(p), 0600u) << name;
            }
        }
    }
    // A file an earlier version left readable by others is made private when opened.
    const fs::path old_file = dir.path() / "old.db";
    { Db db(old_file.string()); }
    chmod(old_file.c_str(), 0644);
    { Db db(old_file.string()); }
    EXPECT_EQ(modeOf(old_file), 0600u);
    umask(old);
}

TEST(Storage, CommitsAreSynchronousFull) {
    TempDir dir;
    Db db((dir.path() / "s.db").string());
    auto lk = db.lock();
    Stmt mode(db, "PRAGMA synchronous");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.i64(0), 2);  // FULL
    Stmt journal(db, "PRAGMA journal_mode");
    ASSERT_TRUE(journal.step());
    EXPECT_EQ(journal.text(0), "wal");
}

int64_t techCount(Db::Reader& rd) {
    Stmt st(rd, "SELECT COUNT(*) FROM techs");
    st.step();
    return st.i64(0);
}

TEST(Storage, ReadsSeeWhatWasCommittedAndGoOnWhileAWriteIsOpen) {
    TempDir dir;
    Db db((dir.path() / "r.db").string());
    {
        Tx tx(db);
        Stmt(db, "INSERT INTO techs (login, name, pw_hash, created) VALUES ('a', 'A', 'h', 1)")
            .run();
        // The write lock is held and the row not committed: a read neither waits for the lock
        // nor sees the row.
        auto rd = db.read();
        EXPECT_EQ(techCount(rd), 0);
        tx.commit();
        EXPECT_EQ(techCount(rd), 1);
    }
    {
        // A nested read (a helper called while a read is under way) gets a connection too.
        auto outer = db.read();
        Stmt st(outer, "SELECT id FROM techs");
        ASSERT_TRUE(st.step());
        auto inner = db.read();
        EXPECT_EQ(techCount(inner), 1);
    }
    // Connections are lent again, not opened for every read.
    for (int i = 0; i < 20; ++i) {
        auto rd = db.read();
        EXPECT_EQ(techCount(rd), 1);
    }
    EXPECT_EQ(db.readersOpened(), 2u);
    // Reads cannot write.
    auto rd = db.read();
    EXPECT_THROW(Stmt(rd, "DELETE FROM techs").run(), DbError);
}

TEST(Storage, AMemoryDatabaseReadsThroughItsOneConnection) {
    Db db(":memory:");
    {
        auto lk = db.lock();
        Stmt(db, "INSERT INTO techs (login, name, pw_hash, created) VALUES ('a', 'A', 'h', 1)")
            .run();
    }
    auto rd = db.read();
    EXPECT_EQ(techCount(rd), 1);
    EXPECT_EQ(db.readersOpened(), 0u);
}

TEST(Storage, AKeptStatementStartsAfreshAfterAFailureAndWithoutEarlierValues) {
    TempDir dir;
    Db db((dir.path() / "k.db").string());
    auto lk = db.lock();
    const char* insert = "INSERT INTO techs (login, name, pw_hash, created) VALUES (?, ?, ?, ?)";
    Stmt(db, insert).args("a", "A", "h", 1).run();
    // The same login again breaks the unique constraint; the statement goes back to the
    // connection in its failed state.
    EXPECT_THROW(Stmt(db, insert).args("a", "A", "h", 1).run(), DbError);
    Stmt(db, insert).args("b", "B", "h", 2).run();
    // Two statements of one text in use at once are two statements.
    const char* byLogin = "SELECT name, created FROM techs WHERE login = ?";
    Stmt first(db, byLogin);
    first.args("a");
    ASSERT_TRUE(first.step());
    {
        Stmt second(db, byLogin);
        second.args("b");
        ASSERT_TRUE(second.step());
        EXPECT_EQ(second.text(0), "B");
    }
    EXPECT_EQ(first.text(0), "A");
    EXPECT_EQ(first.i64(1), 1);
    // A value bound in an earlier use does not linger: unbound is NULL, which matches nothing.
    Stmt third(db, byLogin);
    EXPECT_FALSE(third.step());
}

}  // namespace
}  // namespace brivana
