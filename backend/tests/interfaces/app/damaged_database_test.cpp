// A database file damaged under the program, against the real binary.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::ordered_json;
namespace persistence = vellumor::persistence;

struct RawAnswer {
  int status = 0;
  std::string body;
};

RawAnswer raw_call(const BackendProcess& backend, const std::string& method,
                   const std::string& path, const ordered_json& body = nullptr) {
  httplib::Client client = backend.client();
  client.set_read_timeout(60, 0);
  const std::string payload = body.is_null() ? "" : body.dump();
  const auto result = method == "GET"   ? client.Get(path)
                      : method == "PUT" ? client.Put(path, payload, "application/json")
                                        : client.Post(path, payload, "application/json");
  return result ? RawAnswer{result->status, result->body} : RawAnswer{};
}

// Overwrites the first page of `table`'s tree in the (checkpointed) file.
void damage_table_root(const std::filesystem::path& db_file, const std::string& table) {
  long long page_size = 0;
  long long root = 0;
  {
    auto connection = persistence::SqliteConnection::open(db_file.string(), 1000);
    connection->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    page_size = connection->execute("PRAGMA page_size").fetchone()->begin()->get<long long>();
    root = connection
               ->execute("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?",
                         nlohmann::json::array({table}))
               .fetchone()
               ->begin()
               ->get<long long>();
    connection->close();
  }
  std::fstream file(db_file, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((root - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(page_size), '\x7f');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// Writes one book with a chapter, stops, and damages `table` in the file.
void book_with_damaged_table(const std::filesystem::path& home, const std::string& table) {
  {
    BackendProcess first(home);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.wait_ready(60.0)) << first.stderr_text();
    ASSERT_EQ(raw_call(first, "POST", "/api/v1/novels/",
                       {{"novel_id", "dmg"}, {"title", "书"}, {"author", "甲"}})
                  .status,
              201);
    ASSERT_EQ(
        raw_call(
            first, "POST", "/api/v1/novels/dmg/chapters",
            {{"chapter_id", "dmg-c1"}, {"number", 1}, {"title", "第一章"}, {"content", "开篇。"}})
            .status,
        201);
    ASSERT_EQ(first.stop(SIGTERM), 0);
  }
  damage_table_root(home / "data" / "vellumor.db", table);
}

// A damaged chapters table left /health "healthy" while reads and saves of
// chapters answered 500 "database disk image is malformed"; a damaged novels
// table answered the book as missing (404 "小说不存在") and a damaged chapters
// table answered it as a book without chapters. Health is degraded with the
// author's message, and so is every answer that read the damaged pages:
// never "not found" or empty.
TEST(DamagedDatabaseTest, HealthAndRoutesSayTheFileIsDamaged) {
  struct Case {
    std::string table;
    std::vector<std::pair<std::string, std::string>> requests;  // method, path
  };
  const Case kCases[] = {
      // The book first: its first read, whose size is not known yet, went
      // out in pieces as an empty book (200, "chapters": []). The chapters'
      // numbered rows, read by every one of these.
      {"chapter_rows",
       {{"GET", "/api/v1/novels/dmg"},
        {"GET", "/api/v1/novels/dmg/chapters/1"},
        {"PUT", "/api/v1/novels/dmg/chapters/1"},
        {"GET", "/api/v1/novels/dmg/chapters"}}},
      // A lookup that misses the book is no answer either, on routes
      // whose "not found" comes from the domain's error as from their own.
      {"novels",
       {{"GET", "/api/v1/novels/dmg"},
        {"GET", "/api/v1/novels/"},
        {"GET", "/api/v1/autopilot/dmg/status"},
        {"GET", "/api/stats/book/dmg"},
        {"GET", "/api/v1/export/novel/dmg?format=markdown"}}},
  };
  for (const auto& damaged : kCases) {
    SCOPED_TRACE(damaged.table);
    TempDir dir;
    book_with_damaged_table(dir.path(), damaged.table);
    if (HasFatalFailure()) return;

    BackendProcess second(dir.path());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.wait_ready(60.0)) << second.stderr_text();
    const auto health = ordered_json::parse(raw_call(second, "GET", "/health").body);
    EXPECT_EQ(health["status"], "degraded") << health.dump();
    EXPECT_EQ(health["storage"]["message"], persistence::kStorageDamagedMessage);

    for (const auto& [method, path] : damaged.requests) {
      const RawAnswer answer = raw_call(
          second, method, path, method == "PUT" ? ordered_json{{"content", "改写。"}} : nullptr);
      SCOPED_TRACE(method + " " + path + " " + answer.body);
      EXPECT_EQ(answer.status, 503);
      if (answer.status == 503) {
        EXPECT_EQ(ordered_json::parse(answer.body)["detail"], persistence::kStorageDamagedMessage);
      }
      EXPECT_EQ(answer.body.find(dir.path().string()), std::string::npos);
    }
  }
}

}  // namespace
