/*
 * Turns a loosely typed JSON plan into one row of the chapters table and answers with a JSON
 * report. The plan's fields are first brought to text and integers and then checked, and a refusal
 * comes back as a blocked answer before anything is written. A chapter not yet stored must also
 * pass append_refusal. The write runs in one transaction, after which the row is read back so that
 * the report carries the id the table holds.
 */
#include "infrastructure/persistence/repositories/chapter_prose_projection.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/word_count.h"
#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

constexpr char kDefaultProjectionKey[] = "chapter_prose_to_chapters_v1";

// The write keeps the first row's id and title: a chapter is one row per
// (novel, number) however often and from wherever it is projected. The row
// there is updated, or inserted when there is none, in one transaction (a
// chapter's row and text take no upsert through their view).
constexpr char kUpdateSql[] =
    "UPDATE chapters SET content = ?5, status = 'draft', word_count = ?6, autopilot_draft = 0, "
    "updated_at = CURRENT_TIMESTAMP WHERE novel_id = ?2 AND number = ?3";
constexpr char kInsertMissingSql[] =
    "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, "
    "tension_score, created_at, "
    "updated_at) SELECT ?1, ?2, ?3, ?4, ?5, 'draft', ?6, 50.0, CURRENT_TIMESTAMP, "
    "CURRENT_TIMESTAMP "
    "WHERE NOT EXISTS (SELECT 1 FROM chapter_rows WHERE novel_id = ?2 AND number = ?3)";

// Reads a plan field as an integer, whatever JSON type it came in. Missing, null and blank values
// give 0, a fraction is cut toward zero (3.9 gives 3), and text must be a whole number once
// stripped: " 12 " gives 12, while "12a" throws because stoll uses only 2 of its 3 characters.
long long integer_member(const json& plan, const char* key) {
  const auto found = plan.find(key);
  if (found == plan.end() || found->is_null()) return 0;
  if (found->is_number_integer()) return found->get<long long>();
  if (found->is_number()) return static_cast<long long>(found->get<double>());
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  const std::string number_text = text::strip(text::str(*found));
  if (number_text.empty()) return 0;
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(number_text, &used);
  } catch (const std::exception&) {
    // Text that is no number or overflows long long ends here. The text is not empty at this
    // point, so 0 can't equal its size and the check below throws.
    used = 0;
  }
  if (used != number_text.size()) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + number_text + "'");
  }
  return value;
}

json blocked(const char* reason) { return json{{"blocked", true}, {"reason", reason}}; }

// The chapter routes' rule for a new chapter: its novel exists and it comes
// right after the last one. Answers the refusal's text, or "" when allowed.
std::string append_refusal(DatabaseConnection& db, const std::string& novel_id,
                           long long chapter_number) {
  if (!db.fetch_one("SELECT 1 FROM novels WHERE id = ?", json::array({novel_id}))) {
    return domain::NovelNotFoundError(novel_id).what();
  }
  const auto counted = db.fetch_one("SELECT COUNT(*) AS n FROM chapters WHERE novel_id = ?",
                                    json::array({novel_id}));
  // The row count stands in for the last number, which relies on chapters running from 1 without
  // gaps: with 3 rows only chapter 4 is allowed, and 5 gets the gap message.
  const long long expected = (counted ? counted->value("n", 0LL) : 0LL) + 1;
  if (chapter_number == expected) return "";
  return domain::chapter_number_gap_message(expected, chapter_number);
}

}  // namespace

long long prose_word_count(const std::string& content) { return text::count_words(content); }

json project_chapter_prose_to_chapters(DatabaseConnection& db, const json& plan) {
  const std::string novel_id = text::strip(text_member(plan, "novel_id"));
  // Converted before the blocked checks, so a malformed number throws even when the novel id is
  // missing too.
  const long long chapter_number = integer_member(plan, "chapter_number");
  const std::string content =
      plan.is_object() && plan.contains("content") && !plan.at("content").is_null()
          ? text::str(plan.at("content"))
          : std::string();
  if (novel_id.empty() || chapter_number <= 0) return blocked("missing_projection_context");
  // Stripping serves the test only; the text is stored with its outer blanks.
  if (text::strip(content).empty()) return blocked("empty_content_refuses_overwrite");

  const auto existing =
      db.fetch_one("SELECT id, content FROM chapters WHERE novel_id = ? AND number = ?",
                   json::array({novel_id, chapter_number}));
  if (!existing) {
    const std::string refusal = append_refusal(db, novel_id, chapter_number);
    if (!refusal.empty())
      return json{{"blocked", true}, {"reason", "chapter_append_refused"}, {"error", refusal}};
  }
  long long word_count = integer_member(plan, "word_count");
  // A count of 0 is taken as not given, so the words are counted from the text.
  if (word_count == 0) word_count = prose_word_count(content);
  const std::string title = "第" + std::to_string(chapter_number) + "章";
  // Both statements number their parameters up to ?6, so one array binds to either. The fresh id
  // and the title matter only when the insert adds a row; the update uses neither.
  const json params = json::array(
      {"chapter_" + ids::uuid4_hex(), novel_id, chapter_number, title, content, word_count});
  db.transaction_and_wait([&](StatementExecutor& executor) {
    executor.execute(kUpdateSql, params);
    executor.execute(kInsertMissingSql, params);
  });
  // An updated chapter keeps its earlier id, so the one generated above can't be reported without
  // looking.
  const auto row = db.fetch_one("SELECT id FROM chapters WHERE novel_id = ? AND number = ?",
                                json::array({novel_id, chapter_number}));
  // The key is only echoed in the answer; this function doesn't store it.
  std::string projection_key = text_member(plan, "projection_key");
  if (projection_key.empty()) projection_key = kDefaultProjectionKey;
  return json{{"skipped", false},
              {"projection_key", projection_key},
              {"adapter", "chapters_table"},
              {"action", existing ? "updated" : "inserted"},
              {"chapter_id", row ? column_text(*row, "id") : std::string()},
              {"novel_id", novel_id},
              {"chapter_number", chapter_number},
              {"word_count", word_count}};
}

}  // namespace vellumor::persistence
