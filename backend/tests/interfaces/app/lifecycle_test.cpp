// Start-up and shutdown of the real program around its database.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

// A failed open ends only this helper, because ASSERT_EQ returns from the function it stands in;
// the calling test records the failure and runs on.
void run_sql(const std::filesystem::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  // The message is allocated by sqlite3_exec and is the caller's to free; it stays null on
  // success, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

// Returns the whole result as one string: columns joined by "|", a newline after each row, and SQL
// nulls spelled NULL. Errors are not reported here, so a failed open or query shows up as text
// that does not match what the test expects.
std::string query_text(const std::filesystem::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_file.c_str(), &db);
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* sink, int columns, char** values, char**) {
        auto& text = *static_cast<std::string*>(sink);
        // For the two columns n1 and stopped this appends "n1|", then "stopped\n".
        for (int i = 0; i < columns; ++i)
          text += std::string(values[i] ? values[i] : "NULL") + (i + 1 < columns ? "|" : "\n");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(LifecycleTest, NovelsLeftRunningAreStoppedAtStartUp) {
  TempDir dir;
  BackendProcess first(dir.path());
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  // The first run is there to create the schema. It has to be gone before the rows go in, so that
  // they look like leftovers to the second start.
  ASSERT_EQ(first.stop(SIGTERM), 0);

  const auto db_file = first.data_dir() / "vellumor.db";
  run_sql(db_file,
          "INSERT INTO novels (id, title, autopilot_status, updated_at) VALUES "
          "('n1', 'a', 'running', '2000-01-01 00:00:00'), ('n2', 'b', 'running', '2000-01-01 "
          "00:00:00'), "
          "('n3', 'c', 'stopped', '2000-01-01 00:00:00')");

  BackendProcess second(dir.path());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.wait_ready()) << second.stderr_text();
  EXPECT_EQ(query_text(db_file, "SELECT id, autopilot_status FROM novels ORDER BY id"),
            "n1|stopped\nn2|stopped\nn3|stopped\n");
  // Only n3 keeps its old stamp: the reset renews updated_at on the two rows it changes and leaves
  // a novel that was already stopped untouched.
  EXPECT_EQ(
      query_text(db_file, "SELECT COUNT(*) FROM novels WHERE updated_at = '2000-01-01 00:00:00'"),
      "1\n");
  EXPECT_EQ(second.stop(SIGTERM), 0);
  EXPECT_NE(read_file(second.log_file())
                .find("Startup: marked 2 running novels as stopped after service restart"),
            std::string::npos);
}

TEST(LifecycleTest, AnUnopenableDatabaseEndsTheStartNamingTheFile) {
  TempDir dir;
  // An SQLite file begins with a fixed header string, which a page of 'x' lacks.
  dir.write("data/vellumor.db", std::string(4096, 'x'));  // not a database
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start());
  EXPECT_NE(backend.wait_exit(), 0);
  EXPECT_NE(backend.stderr_text().find("vellumor.db"), std::string::npos) << backend.stderr_text();
  // The desktop program shows the cause from the log file as well.
  const std::string log = read_file(backend.log_file());
  // The text says that the database file is damaged.
  EXPECT_NE(log.find("数据库文件已损坏"), std::string::npos) << log;
  EXPECT_NE(backend.stderr_text().find("数据库文件已损坏"), std::string::npos)
      << backend.stderr_text();
}

// Makes a folder refuse new files for as long as it lives: without write
// permission, and immutable as well, since permissions do not bind root.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::permissions(
        folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    set_immutable(true);
  }
  ~ReadOnlyFolder() {
    // The flag goes first, since the mode of an immutable folder cannot be changed.
    set_immutable(false);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
  }
  // Tries a real file creation, because set_immutable gives up silently and root ignores the mode
  // bits.
  bool refuses_writes() const {
    const auto probe = folder_ / "probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  void set_immutable(bool on) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Only the immutable bit changes; the folder's other flags are written back as read.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }

  std::filesystem::path folder_;
};

TEST(LifecycleTest, AReadOnlyDataFolderEndsTheStartSayingSo) {
  TempDir dir;
  std::filesystem::create_directories(dir / "locked");
  // Declared after dir and so destroyed before it, which makes the folder writable again before
  // dir goes.
  ReadOnlyFolder read_only(dir / "locked");
  if (!read_only.refuses_writes()) GTEST_SKIP() << "this file system lets the folder be written";
  // The data folder read-only itself, or still to be made inside one.
  for (const char* data : {"locked", "locked/data"}) {
    SCOPED_TRACE(data);
    // The working folder lies outside the locked one, so the log can still be written and read
    // below.
    TempDir work;
    BackendProcess backend(work.path());
    BackendProcess::Options options;
    options.env["VELLUMOR_PROD_DATA_DIR"] = (dir / data).string();
    ASSERT_TRUE(backend.start(options));
    EXPECT_EQ(backend.wait_exit(), 1);
    const std::string log = read_file(backend.log_file());
    EXPECT_NE(log.find("只读"), std::string::npos) << log << backend.stderr_text();
    EXPECT_NE(backend.stderr_text().find("只读"), std::string::npos) << backend.stderr_text();
  }
}

}  // namespace
