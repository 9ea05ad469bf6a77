/*
 * Compares the project's text length function with SQLite's own length() over plain, multi-byte,
 * very long and malformed input, so SQLite itself supplies the expected numbers.
 */
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/text_length.h"

namespace vellumor::persistence {
namespace {

// Binds the text with its explicit size, so bytes after an embedded NUL still reach SQLite and its
// own rule decides where counting stops.
std::int64_t sqlite_says(sqlite3* db, const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT length(?1)", -1, &statement, nullptr), SQLITE_OK);
  sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  const std::int64_t length = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return length;
}

TEST(SqliteTextLengthTest, CountsAsSqliteDoes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string long_chapter;
  // Eight characters of three bytes each, repeated 700 times, give 5600 characters in 16800 bytes.
  for (int i = 0; i < 700; ++i) long_chapter += "夜色里他推开门，";
  const std::string cases[] = {
      "",
      "abc",
      "第一章 风起",
      "emoji 😀 and é",
      long_chapter,
      long_chapter + "x",
      std::string("前\0后", 7),  // SQLite stops at the first NUL
      "\x80\x80 stray continuations",
      "cut short \xE4\xB8",
      "overlong \xC0\x80 and \xFF\xFE",
      "surrogate \xED\xA0\x80 end",
      long_chapter + "\xE4",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(sqlite_text_length(text), sqlite_says(db, text)) << text.size() << " bytes";
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace vellumor::persistence
