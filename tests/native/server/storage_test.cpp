// The database file: private to its owner and written through to disk at every commit.
#include "db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace
}  // namespace brivana
