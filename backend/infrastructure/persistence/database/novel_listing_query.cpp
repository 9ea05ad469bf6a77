/*
 * Loads the novels of one autopilot status together with their chapters in a single joined query
 * and turns the flat rows into domain objects. The rows are first grouped by novel id into JSON
 * maps, in the order the query gives; the two builders then read these maps through small
 * accessors that replace missing, null or wrongly typed values by a fallback. The benchmark times
 * this path against one chapter query per novel.
 */
#include "infrastructure/persistence/database/novel_listing_query.h"

#include <chrono>
#include <unordered_map>

#include "common/json/json_reader.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

auto& novel_listing_query_log() {
  static auto logger = logging::get_logger("persistence.novel_listing");
  return logger;
}

// Used twice, to write the SELECT and to copy each row into the novel's map, so a column added
// here reaches the map by itself. It still has no effect until build_novel_from_dict reads it.
constexpr const char* kNovelColumns[] = {"title",
                                         "author",
                                         "target_chapters",
                                         "premise",
                                         "autopilot_status",
                                         "auto_approve_mode",
                                         "current_stage",
                                         "current_act",
                                         "current_chapter_in_act",
                                         "max_auto_chapters",
                                         "current_auto_chapters",
                                         "last_chapter_tension",
                                         "consecutive_error_count",
                                         "current_beat_index",
                                         "beats_completed",
                                         "last_audit_chapter_number",
                                         "last_audit_similarity",
                                         "last_audit_drift_alert",
                                         "last_audit_narrative_ok",
                                         "last_audit_at",
                                         "last_audit_vector_stored",
                                         "last_audit_foreshadow_stored",
                                         "last_audit_triples_extracted",
                                         "last_audit_quality_scores",
                                         "last_audit_issues",
                                         "target_words_per_chapter",
                                         "audit_progress",
                                         "generation_prefs_json"};

// The LEFT JOIN keeps a novel without chapters as one row whose chapter columns are null. Chapter
// columns get a prefix because both tables have an id and a title, which would otherwise share a
// key in the row.
std::string listing_sql() {
  std::string sql = "SELECT n.id AS novel_id";
  for (const char* column : kNovelColumns) sql += std::string(", n.") + column;
  // n.id keeps the chapters of novels with the same updated_at together.
  // Routes stamp updated_at as ISO text ("T"), queued writes in SQLite's
  // form (" "): compared as one form, the newest comes first either way.
  sql +=
      ", c.id AS chapter_id, c.number AS chapter_number, c.title AS chapter_title, c.status AS "
      "chapter_status, "
      "c.tension_score AS chapter_tension_score "
      "FROM novels n LEFT JOIN chapters c ON c.novel_id = n.id "
      "WHERE n.autopilot_status = ? ORDER BY replace(n.updated_at, 'T', ' ') DESC, n.id, c.number "
      "ASC";
  return sql;
}

// Gives a shared null for a missing key, so callers handle "absent" and "null" with one type test.
// The reference points into the map and must not outlive it.
const json& field(const json& map, const char* key) {
  static const json kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// Values are not converted: a number under the key yields the fallback, not its digits.
std::string text_or(const json& map, const char* key, std::string fallback = "") {
  const json& value = field(map, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// A fractional number is cut towards zero, so 7.9 gives 7. Text and booleans yield the fallback,
// even text such as "7".
int int_or(const json& map, const char* key, int fallback) {
  const json& value = field(map, key);
  return value.is_number() ? value.get<int>() : fallback;
}

// SQLite has no boolean type, so flags arrive as numbers: 0 is false, and 1 or any other number is
// true. The boolean case serves maps that do not come from a row.
bool flag_or(const json& map, const char* key, bool fallback) {
  const json& value = field(map, key);
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_boolean()) return value.get<bool>();
  return fallback;
}

// Null and missing become nullopt, while an empty text stays an empty text. A value of another
// type is kept as its JSON form: the number 5 becomes "5".
std::optional<std::string> optional_text(const json& map, const char* key) {
  const json& value = field(map, key);
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

nlohmann::ordered_json parsed_or(const json& map, const char* key,
                                 nlohmann::ordered_json fallback) {
  const json& value = field(map, key);
  // The fallback covers null, missing and non-text values; an empty text is still text and goes to
  // the parser.
  if (!value.is_string()) return fallback;
  return json_read::parse_ordered(
      value.get_ref<const std::string&>());  // a bad text fails the listing
}

// A text the parser rejects with std::invalid_argument counts as missing, so one unknown status
// does not fail the whole listing. Other exceptions pass through to the caller.
template <typename Enum, typename Parse>
Enum enum_or(const json& map, const char* key, Enum fallback, Parse parse) {
  const json& value = field(map, key);
  if (!value.is_string()) return fallback;
  try {
    return parse(value.get<std::string>());
  } catch (const std::invalid_argument&) {
    return fallback;
  }
}

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

}  // namespace

// Expects the id under "id", not under the query's alias "novel_id"; the caller renames it. Apart
// from the two JSON texts of the audit, a missing or mistyped column does not stop the build here.
domain::Novel build_novel_from_dict(const json& map) {
  domain::Novel novel(domain::NovelId(text_or(map, "id")), text_or(map, "title"),
                      text_or(map, "author"), int_or(map, "target_chapters", 0));
  novel.premise = text_or(map, "premise");
  novel.autopilot_status =
      enum_or(map, "autopilot_status", domain::AutopilotStatus::kStopped,
              [](const std::string& text) { return domain::autopilot_status_from_text(text); });
  novel.auto_approve_mode = flag_or(map, "auto_approve_mode", false);
  novel.current_stage =
      enum_or(map, "current_stage", domain::NovelStage::kPlanning,
              [](const std::string& text) { return domain::novel_stage_from_text(text); });
  // From here the fallback is the field's present value, so a missing number leaves what the Novel
  // was constructed with, and the defaults are kept in one place.
  novel.current_act = int_or(map, "current_act", novel.current_act);
  novel.current_chapter_in_act =
      int_or(map, "current_chapter_in_act", novel.current_chapter_in_act);
  novel.max_auto_chapters = int_or(map, "max_auto_chapters", novel.max_auto_chapters);
  novel.current_auto_chapters = int_or(map, "current_auto_chapters", novel.current_auto_chapters);
  novel.last_chapter_tension = int_or(map, "last_chapter_tension", novel.last_chapter_tension);
  novel.consecutive_error_count =
      int_or(map, "consecutive_error_count", novel.consecutive_error_count);
  novel.current_beat_index = int_or(map, "current_beat_index", novel.current_beat_index);
  novel.target_words_per_chapter =
      int_or(map, "target_words_per_chapter", novel.target_words_per_chapter);
  novel.beats_completed = flag_or(map, "beats_completed", false);
  // Assigned under a test rather than with a fallback: without a number the field keeps its
  // initial state and no made-up chapter number looks like an audit result.
  if (field(map, "last_audit_chapter_number").is_number()) {
    novel.last_audit_chapter_number = field(map, "last_audit_chapter_number").get<int>();
  }
  if (field(map, "last_audit_similarity").is_number()) {
    novel.last_audit_similarity = field(map, "last_audit_similarity").get<double>();
  }
  novel.last_audit_at = optional_text(map, "last_audit_at");
  novel.audit_progress = optional_text(map, "audit_progress");
  novel.last_audit_drift_alert = flag_or(map, "last_audit_drift_alert", false);
  // The one flag that falls back to true: a novel without a stored value is not shown as having
  // failed the narrative check.
  novel.last_audit_narrative_ok = flag_or(map, "last_audit_narrative_ok", true);
  novel.last_audit_vector_stored = flag_or(map, "last_audit_vector_stored", false);
  novel.last_audit_foreshadow_stored = flag_or(map, "last_audit_foreshadow_stored", false);
  novel.last_audit_triples_extracted = flag_or(map, "last_audit_triples_extracted", false);
  novel.last_audit_quality_scores =
      parsed_or(map, "last_audit_quality_scores", nlohmann::ordered_json::object());
  novel.last_audit_issues = parsed_or(map, "last_audit_issues", nlohmann::ordered_json::array());
  // Without stored preferences from_json is handed an empty string, so it has to accept one.
  novel.generation_prefs =
      domain::GenerationPreferences::from_json(text_or(map, "generation_prefs_json"));
  return novel;
}

// The two empty strings stand for constructor arguments the listing has no columns for; do not
// save a chapter built here as if it were complete. A missing status counts as "draft", but an
// unknown one is not caught as in enum_or, so an exception from the conversion reaches the caller.
domain::Chapter build_chapter_from_dict(const json& map) {
  domain::Chapter chapter(text_or(map, "id"), domain::NovelId(text_or(map, "novel_id")),
                          int_or(map, "number", 0), text_or(map, "title"), "", "",
                          domain::chapter_status_from_text(text_or(map, "status", "draft")));
  if (field(map, "tension_score").is_number())
    chapter.tension_score = field(map, "tension_score").get<double>();
  return chapter;
}

std::vector<domain::Novel> find_novels_with_chapters_optimized(RowReader& db_pool,
                                                               std::string_view status) {
  // Built on the first call and reused, as the text depends on the fixed column list alone; the
  // status is bound as a parameter.
  static const std::string kSql = listing_sql();
  const Rows rows = db_pool.fetch_all(kSql, json::array({std::string(status)}));

  struct Group {
    json novel;
    std::vector<json> chapters;
  };
  std::vector<Group> groups;
  // Holds positions in `groups` rather than pointers, which would dangle when the vector grows.
  std::unordered_map<std::string, std::size_t> index_by_id;
  for (const Row& row : rows) {
    const std::string novel_id = text_or(row, "novel_id");
    // The size before the push is the position the new group will get; for a known id emplace
    // changes nothing and returns the old position. Rows A1, A2, B1 give A position 0, find 0
    // again for A2, and give B position 1.
    auto [it, inserted] = index_by_id.emplace(novel_id, groups.size());
    if (inserted) {
      json novel = {{"id", novel_id}};
      // The novel's columns repeat on every row of its chapters, so they are copied from the first
      // one alone.
      for (const char* column : kNovelColumns) novel[column] = field(row, column);
      groups.push_back(Group{std::move(novel), {}});
    }
    const std::string chapter_id = text_or(row, "chapter_id");
    // The null chapter of the LEFT JOIN ends here: the novel is already in its group and keeps an
    // empty chapter list.
    if (chapter_id.empty()) continue;
    groups[it->second].chapters.push_back({{"id", chapter_id},
                                           {"novel_id", novel_id},
                                           {"number", field(row, "chapter_number")},
                                           {"title", field(row, "chapter_title")},
                                           {"status", field(row, "chapter_status")},
                                           {"tension_score", field(row, "chapter_tension_score")}});
  }

  std::vector<domain::Novel> novels;
  novels.reserve(groups.size());
  std::size_t chapter_total = 0;
  for (const Group& group : groups) {
    domain::Novel novel = build_novel_from_dict(group.novel);
    for (const json& chapter : group.chapters)
      novel.chapters.push_back(build_chapter_from_dict(chapter));
    // Counted before the move below, after which the novel's chapter list can no longer be relied
    // on.
    chapter_total += novel.chapters.size();
    novels.push_back(std::move(novel));
  }
  VLOG_DEBUG(novel_listing_query_log(), "按 autopilot_status={} 查询到 {} 本小说，总计 {} 章",
             status, novels.size(), chapter_total);
  return novels;
}

// The first loop sends one query for the novels and one more per novel: with 20 novels and 5
// iterations that is 5 * (1 + 20) = 105 queries, against 5 in the second loop. The second time
// also includes building the domain objects, while the first covers fetching alone.
json benchmark_query_performance(RowReader& db_pool, std::string_view status, int iterations) {
  const json status_param = json::array({std::string(status)});
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    for (const Row& novel :
         db_pool.fetch_all("SELECT * FROM novels WHERE autopilot_status = ?", status_param)) {
      db_pool.fetch_all("SELECT * FROM chapters WHERE novel_id = ? ORDER BY number",
                        json::array({novel["id"]}));
    }
  }
  // Taken before the clock is restarted below, so the two times do not overlap.
  const double old_ms = elapsed_ms(started);
  started = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) find_novels_with_chapters_optimized(db_pool, status);
  const double new_ms = elapsed_ms(started);
  // Guards the division when the second loop takes no measurable time, as can happen with 0
  // iterations. Otherwise 30 ms against 6 ms gives 5.0, and a value below 1 means the joined query
  // was slower.
  const double speedup = new_ms > 0.0 ? old_ms / new_ms : 0.0;
  VLOG_INFO(novel_listing_query_log(), "查询性能对比 ({} 次迭代):", iterations);
  VLOG_INFO(novel_listing_query_log(), "  原查询: {:.2f}ms", old_ms);
  VLOG_INFO(novel_listing_query_log(), "  优化查询: {:.2f}ms", new_ms);
  VLOG_INFO(novel_listing_query_log(), "  性能提升: {:.2f}x", speedup);
  return {{"old_time_ms", old_ms}, {"new_time_ms", new_ms}, {"speedup", speedup}};
}

}  // namespace vellumor::persistence
