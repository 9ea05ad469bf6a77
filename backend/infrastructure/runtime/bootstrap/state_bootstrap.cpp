/*
 * Copies novels and their side data from the database into the shared state repository, either for
 * all novels at once or for a single one, and refreshes parts of it after changes. Each loader
 * reads one kind of data, writes it under the novel's id and also returns it. Most narrative data
 * comes through the installed sources, while chapters, foreshadows and the novel row are queried
 * here. Chronicles are derived from the bible and snapshots already held in the repository, so
 * those two must be loaded first. Loaders log their own failures and return an empty result, which
 * lets the remaining ones run.
 */
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/word_count.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/runtime/bootstrap/chronicle_rows.h"
#include "infrastructure/runtime/bootstrap/narrative_sources.h"
#include "infrastructure/runtime/query/review_gate.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace vellumor::runtime {

namespace {

// Ends at the table name so that the single-novel query can append its WHERE clause while both
// queries read the same columns.
constexpr const char* kNovelColumns =
    "SELECT id, title, autopilot_status, current_stage, current_act, current_chapter_in_act, "
    "current_beat_index, "
    "current_auto_chapters, target_chapters, target_words_per_chapter, consecutive_error_count, "
    "last_chapter_tension, auto_approve_mode FROM novels";

auto state_bootstrap_log() {
  static auto log = logging::get_logger("infrastructure.runtime.state_bootstrap");
  return log;
}

// A chapter's summary from the listing index alone: its word count is the
// count the row keeps with its text, the figure the status and statistics
// sum; a text is read only where its row keeps none. Reaching the row's own
// columns walked every page of every chapter's text.
constexpr const char* kChapterSummaryColumns =
    "SELECT id, number, title, status, content_words, CASE WHEN content_words IS NULL THEN "
    "(SELECT content FROM chapter_texts WHERE chapter_id = chapter_rows.id) END FROM chapter_rows";

// Reads columns by position, so the indexes 0 to 5 must follow the SELECT order of
// kChapterSummaryColumns. Each kind is checked before its value is taken; a NULL id or title
// becomes empty text, a NULL number becomes 0, and a NULL status keeps the default of
// ChapterSummary.
ChapterSummary chapter_summary_of(const persistence::RowView& row) {
  using Kind = persistence::RowView::Kind;
  ChapterSummary summary;
  summary.id = row.kind(0) == Kind::kText ? std::string(row.text(0)) : std::string();
  summary.number = row.kind(1) == Kind::kInteger ? row.integer(1) : 0;
  summary.title = row.kind(2) == Kind::kText ? std::string(row.text(2)) : std::string();
  if (row.kind(3) == Kind::kText) summary.status = std::string(row.text(3));
  // A stored count wins, including 0. Column 5 holds text only when the count is NULL, and then
  // the words are counted here. A chapter with neither keeps the default count.
  if (row.kind(4) == Kind::kInteger) {
    summary.word_count = row.integer(4);
  } else if (row.kind(5) == Kind::kText) {
    summary.word_count = text::count_words(row.text(5));
  }
  return summary;
}

// An entry without a usable integer number counts as 0, so the binary search can compare malformed
// entries without throwing.
long long summary_number(const Json& entry) {
  if (!entry.is_object()) return 0;
  const auto found = entry.find("number");
  return found != entry.end() && found->is_number_integer() ? found->get<long long>() : 0;
}

// Puts `stored` (none: the number has no row) in place of the summary held
// for `number`, in number order. The list is kept in number order, so the
// entry is found by halving; only a chapter new to the list (created, or
// moved here) is looked for by its id, whose old entry goes.
void place_summary(Json& list, long long number, const std::optional<ChapterSummary>& stored) {
  // Finds the first entry whose number is not below `number`. In a list numbered 1, 2, 4, asking
  // for 3 stops at 4, which does not match, so the entry is new to the list; asking for 2 stops at
  // its own entry.
  const auto at = std::lower_bound(
      list.begin(), list.end(), number,
      [](const Json& entry, long long wanted) { return summary_number(entry) < wanted; });
  if (at != list.end() && summary_number(*at) == number) {
    if (stored) {
      *at = stored->to_dict();
    } else {
      // The row is gone from the database, so its summary goes too. The later entries keep their
      // numbers.
      list.erase(at);
    }
    return;
  }
  if (!stored) return;
  const Json id(stored->id);
  // If chapter "c" moved from 3 to 5, its old entry at 3 is erased here and the new one goes in at
  // 5; without this the chapter would be listed twice.
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    // Out of order, or the chapter's old place: either goes.
    if (summary_number(*entry) == number ||
        (entry->is_object() && entry->value("id", Json()) == id)) {
      list.erase(entry);
      // erase() invalidates the loop's iterator, so the loop must end here. One entry at most is
      // removed.
      break;
    }
  }
  // The position is searched again because the erase may have shifted the entries and invalidated
  // `at`.
  const auto place = std::lower_bound(
      list.begin(), list.end(), number,
      [](const Json& entry, long long wanted) { return summary_number(entry) < wanted; });
  list.insert(place, stored->to_dict());
}

// `needs_review` is not a column: it is derived from the stage each time a row is read, and a
// missing stage is passed on as null.
Json novel_row(const nlohmann::json& row) {
  Json map = Json(row);
  map["needs_review"] = stage_needs_human_review(map.value("current_stage", Json()));
  return map;
}

}  // namespace

// Either argument may be null. The defaults are then looked up on first need by the two accessors
// below, not during construction.
StateBootstrap::StateBootstrap(std::shared_ptr<SharedStateRepository> repository,
                               persistence::DatabaseConnection* database)
    : repository_(std::move(repository)), database_(database) {}

// The default repository is fetched once and kept, so all later writes of this object go to the
// same one.
SharedStateRepository& StateBootstrap::repository() {
  if (!repository_) repository_ = get_shared_state_repository();
  return *repository_;
}

// Unlike the repository, the default database is asked for on each call and not stored.
persistence::DatabaseConnection& StateBootstrap::database() {
  return database_ ? *database_ : persistence::get_database();
}

// Loads every listed novel and reports counts, errors and the elapsed time. An error that leaves
// one novel's loaders is recorded under its id and the loop goes on to the next novel. Failures
// that a loader handles itself appear in the log but not in `errors`, and they add 0 to the
// counts.
Json StateBootstrap::load_all() {
  const auto started = std::chrono::steady_clock::now();
  long long novels_loaded = 0;
  long long chapters_loaded = 0;
  long long foreshadows_loaded = 0;
  Json errors = Json::array();
  try {
    Json novels = _load_all_novels();
    // Counted before the loop, so novels that fail later are included.
    novels_loaded = static_cast<long long>(novels.size());
    for (const Json& novel : novels) {
      const std::string novel_id = novel.value("id", std::string());
      try {
        _load_novel_state(novel);
        chapters_loaded += static_cast<long long>(_load_chapters(novel_id).size());
        foreshadows_loaded += static_cast<long long>(_load_foreshadows(novel_id).size());
        _load_storylines(novel_id);
        _load_plot_arc(novel_id);
        // The order is binding from here: _load_chronicles reads the bible and snapshots back from
        // the repository, so running it earlier would build rows from whatever was held before.
        _load_bible(novel_id);
        _load_snapshots(novel_id);
        _load_chronicles(novel_id);
      } catch (const std::exception& error) {
        errors.push_back(fmt::format("novel {}: {}", novel_id, error.what()));
        VLOG_ERROR(state_bootstrap_log(), "加载小说数据失败: {}, {}", novel_id, error.what());
      }
    }
  } catch (const std::exception& error) {
    errors.push_back(fmt::format("global: {}", error.what()));
    VLOG_ERROR(state_bootstrap_log(), "加载状态失败: {}", error.what());
  }
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  Json stats = Json::object();
  stats["novels_loaded"] = novels_loaded;
  stats["chapters_loaded"] = chapters_loaded;
  stats["foreshadows_loaded"] = foreshadows_loaded;
  stats["errors"] = std::move(errors);
  stats["elapsed_ms"] = text::round_half_even(elapsed_ms, 2);
  VLOG_INFO(state_bootstrap_log(), "状态加载完成: {}", json_text::dump(stats));
  return stats;
}

// False means that the novel was not found, its row could not be read or its state could not be
// written. The side loaders' results are ignored, so true does not promise that chapters or
// storylines were loaded. Bible, snapshots and chronicles are not part of this load.
bool StateBootstrap::load_novel(const std::string& novel_id) {
  try {
    auto novel = _get_novel_by_id(novel_id);
    if (!novel) return false;
    _load_novel_state(*novel);
    _load_chapters(novel_id);
    _load_foreshadows(novel_id);
    _load_storylines(novel_id);
    _load_plot_arc(novel_id);
    return true;
  } catch (const std::exception& error) {
    VLOG_ERROR(state_bootstrap_log(), "加载小说状态失败: {}, {}", novel_id, error.what());
    return false;
  }
}

Json StateBootstrap::_load_all_novels() {
  Json novels = Json::array();
  try {
    // A failed query is logged and reads as an empty list, so load_all then has nothing to iterate
    // over.
    for (const auto& row : database().fetch_all(kNovelColumns)) novels.push_back(novel_row(row));
  } catch (const std::exception& error) {
    VLOG_ERROR(state_bootstrap_log(), "加载小说列表失败: {}", error.what());
  }
  return novels;
}

// Gives nullopt both for an unknown id and for a failed query; the log tells them apart.
std::optional<Json> StateBootstrap::_get_novel_by_id(const std::string& novel_id) {
  try {
    auto row = database().fetch_one(std::string(kNovelColumns) + " WHERE id = ?",
                                    nlohmann::json::array({novel_id}));
    if (row) return novel_row(*row);
  } catch (const std::exception& error) {
    VLOG_ERROR(state_bootstrap_log(), "加载小说失败: {}, {}", novel_id, error.what());
  }
  return std::nullopt;
}

// Writes the novel in two steps: the typed state built from the row, then a few loose keys merged
// into the raw state. Errors from the first step are not caught here and reach load_all or
// load_novel, while a merge that returns false is merely logged.
void StateBootstrap::_load_novel_state(const Json& row) {
  const std::string novel_id = row.value("id", std::string());
  const bool macro_ready = _macro_structure_ready(novel_id);
  Json map = row;
  // The row calls the key `id` but the state expects `novel_id`, so it is renamed on a copy.
  map.erase("id");
  map["novel_id"] = novel_id;
  repository().set_novel_state(novel_id, NovelState::from_dict(map));

  Json loose = Json::object();
  loose["macro_structure_ready"] = macro_ready;
  const Json stage = row.value("current_stage", Json());
  // With a volume present and the stage "reviewing", the sub-step keys are set to macro planning.
  // In any other stage, or without a volume, just `macro_structure_ready` is written and the
  // sub-step keys are left alone.
  if (macro_ready && stage.is_string() && (stage == "paused_for_review" || stage == "reviewing")) {
    loose["writing_substep"] = "macro_planning";
    loose["writing_substep_label"] = "宏观规划 · 结构已生成";
  }
  if (!repository().merge_raw_state(novel_id, loose)) {
    VLOG_DEBUG(state_bootstrap_log(), "写入宏观结构运行态失败（可忽略）: {}", novel_id);
  }
}

// Ready means that at least one story node of type "volume" exists, in any letter case. A failing
// query counts as not ready, so the novel still loads.
bool StateBootstrap::_macro_structure_ready(const std::string& novel_id) {
  try {
    return database()
        .fetch_one(
            "SELECT 1 AS found FROM story_nodes WHERE novel_id = ? AND lower(node_type) = 'volume' "
            "LIMIT 1",
            nlohmann::json::array({novel_id}))
        .has_value();
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "检查宏观结构失败（可忽略）: {}, {}", novel_id, error.what());
    return false;
  }
}

Json StateBootstrap::_load_chapters(const std::string& novel_id) {
  try {
    // Two forms are built in one pass: the typed summaries for the repository and the JSON list
    // for the caller, whose size load_all counts. ORDER BY number supplies the order that
    // place_summary relies on for its binary search.
    std::vector<ChapterSummary> chapters;
    Json list = Json::array();
    database().get_connection().for_each_row(
        std::string(kChapterSummaryColumns) + " WHERE novel_id = ? ORDER BY number",
        nlohmann::json::array({novel_id}), [&](const persistence::RowView& row) {
          chapters.push_back(chapter_summary_of(row));
          list.push_back(chapters.back().to_dict());
        });
    repository().set_chapters(novel_id, chapters);
    return list;
  } catch (const std::exception& error) {
    // If the read fails, set_chapters has not run and the list held before stays in place.
    VLOG_ERROR(state_bootstrap_log(), "加载章节失败: {}, {}", novel_id, error.what());
    return Json::array();
  }
}

// True means that the shared state was brought up to date, not that the chapter exists: with no
// row for `number`, `stored` stays empty and the entry is removed. False tells
// refresh_chapter_summaries to reload the whole list.
bool StateBootstrap::_load_chapter(const std::string& novel_id, long long number) {
  try {
    std::optional<ChapterSummary> stored;
    database().get_connection().for_each_row(
        // The row's own unique index would be chosen, and its columns read
        // from the row, text pages and all.
        std::string(kChapterSummaryColumns) +
            " INDEXED BY idx_chapters_listing WHERE novel_id = ? AND number = ?",
        nlohmann::json::array({novel_id, number}),
        [&](const persistence::RowView& row) { stored = chapter_summary_of(row); });
    // The one entry changes where the list is kept: a long book's list is
    // neither copied nor written whole for it.
    const bool held = repository().edit_side(novel_id, "chapters", [&](Json& list) {
      // A held value that is no list is replaced by an empty one, since the search and insert
      // below need an array.
      if (!list.is_array()) list = Json::array();
      place_summary(list, number, stored);
    });
    // Without a list there is no place for one entry: the book's list is read.
    if (!held) _load_chapters(novel_id);
    return true;
  } catch (const std::exception& error) {
    VLOG_ERROR(state_bootstrap_log(), "加载章节失败: {}, {}", novel_id, error.what());
    return false;
  }
}

Json StateBootstrap::_load_foreshadows(const std::string& novel_id) {
  try {
    auto row =
        database().fetch_one("SELECT payload FROM novel_foreshadow_registry WHERE novel_id = ?",
                             nlohmann::json::array({novel_id}));
    // Without a registry row nothing is written, so foreshadows already held remain. A row whose
    // payload lacks `subtext_entries` does write an empty list.
    if (!row) return Json::array();
    Json payload = Json::parse(row->value("payload", std::string("{}")));
    Json entries =
        payload.is_object() ? payload.value("subtext_entries", Json::array()) : Json::array();
    // The default above covers a missing key alone; a `subtext_entries` of another type is turned
    // into an empty list here.
    if (!entries.is_array()) entries = Json::array();
    repository().set_foreshadows(novel_id, entries);
    return entries;
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "加载伏笔失败（可能不存在）: {}, {}", novel_id, error.what());
    return Json::array();
  }
}

Json StateBootstrap::_load_storylines(const std::string& novel_id) {
  try {
    // The source is looked up on each load, so a reader installed after this object was built is
    // used as well.
    Json storylines = narrative_state_sources().storylines(database(), novel_id);
    repository().set_storylines(novel_id, storylines);
    return storylines;
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "加载故事线失败（可能不存在）: {}, {}", novel_id,
               error.what());
    return Json::array();
  }
}

std::optional<Json> StateBootstrap::_load_plot_arc(const std::string& novel_id) {
  try {
    auto arc = narrative_state_sources().plot_arc(database(), novel_id);
    // Written only when the novel has an arc. A nullopt leaves the arc held in the repository
    // unchanged, and the bible loader below follows the same rule.
    if (arc) repository().set_plot_arc(novel_id, *arc);
    return arc;
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "加载剧情弧光失败（可能不存在）: {}, {}", novel_id,
               error.what());
    return std::nullopt;
  }
}

std::optional<Json> StateBootstrap::_load_bible(const std::string& novel_id) {
  try {
    auto bible = narrative_state_sources().bible(database(), novel_id);
    if (bible) repository().set_bible(novel_id, *bible);
    return bible;
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "加载 Bible 失败（可能不存在）: {}, {}", novel_id,
               error.what());
    return std::nullopt;
  }
}

Json StateBootstrap::_load_snapshots(const std::string& novel_id) {
  try {
    Json snapshots = narrative_state_sources().snapshots(database(), novel_id);
    // An empty list is written too, so snapshots deleted from the database also leave the shared
    // state.
    repository().set_snapshots(novel_id, snapshots);
    return snapshots;
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "加载快照失败（可能不存在）: {}, {}", novel_id, error.what());
    return Json::array();
  }
}

// Builds the chronicle from the repository's bible and snapshots plus a few chapter numbers from
// the database. A novel without a held bible yields no story events, but its snapshots still get
// rows.
Json StateBootstrap::_load_chronicles(const std::string& novel_id) {
  try {
    Json bible = repository().get_bible(novel_id).value_or(Json::object());
    Json snapshots = repository().get_snapshots(novel_id);
    // Of the book's chapters the rows need only those the snapshots point at
    // and the last one, so those are all that is read: the audit rebuilds the
    // chronicle after every chapter, and the whole list of a long book's
    // chapter summaries (thousands) was copied out of the shared state for it.
    std::map<std::string, long long> chapter_numbers;
    // Rows without a text id or an integer number are left out. A chapter found by both queries
    // writes the same key twice and stays one entry.
    const auto keep = [&chapter_numbers](const nlohmann::json& row) {
      const auto id = row.find("id");
      const auto number = row.find("number");
      if (id == row.end() || !id->is_string() || number == row.end() ||
          !number->is_number_integer())
        return;
      chapter_numbers[id->get<std::string>()] = number->get<long long>();
    };
    // The last chapter gives the builder its highest number, where snapshots without a known
    // pointer are placed. If a book has 300 chapters and the snapshots point at 3 and 8, the map
    // holds 3, 8 and 300. Chapters numbered 0 are excluded from both queries.
    if (auto last = database().fetch_one(
            "SELECT id, number FROM chapters WHERE novel_id = ? AND number != 0 AND "
            "id != '' ORDER BY number DESC LIMIT 1",
            nlohmann::json::array({novel_id}))) {
      keep(*last);
    }
    if (const std::vector<std::string> pointed = chronicle_chapter_pointers(snapshots);
        !pointed.empty()) {
      // The ids travel as one JSON array that json_each unpacks, so the statement has two
      // parameters however many chapters are pointed at.
      for (const auto& row : database().fetch_all(
               "SELECT id, number FROM chapters WHERE novel_id = ? AND number != 0 AND id IN "
               "(SELECT value FROM "
               "json_each(?))",
               nlohmann::json::array({novel_id, nlohmann::json(pointed).dump()}))) {
        keep(row);
      }
    }
    Json rows =
        read_chronicle_rows(bible, snapshots, chapter_numbers, ChronicleReader::kSharedState);
    repository().set_chronicles(novel_id, rows);
    return rows;
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "加载编年史失败（可能 Bible/snapshots 不存在）: {}, {}",
               novel_id, error.what());
    return Json::array();
  }
}

Json bootstrap_state() { return StateBootstrap().load_all(); }

bool bootstrap_novel(const std::string& novel_id) { return StateBootstrap().load_novel(novel_id); }

// Reloads the bible and then the storylines. The chronicle rows, which also depend on the bible,
// are not rebuilt by this call. Failures are logged and do not reach the caller.
void refresh_narrative_contract_in_shared_state(const std::string& novel_id) {
  try {
    StateBootstrap bootstrap;
    bootstrap._load_bible(novel_id);
    bootstrap._load_storylines(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "叙事契约共享状态刷新失败 novel={} err={}", novel_id,
               error.what());
  }
}

// If the arc no longer exists in the database, the one already held stays, because the loader
// writes nothing for a missing arc.
void refresh_plot_arc_in_shared_state(const std::string& novel_id) {
  try {
    StateBootstrap()._load_plot_arc(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(state_bootstrap_log(), "剧情弧共享状态刷新失败 novel={} err={}", novel_id,
               error.what());
  }
}

void refresh_chapter_summaries(const std::string& novel_id, std::optional<long long> chapter_number,
                               persistence::DatabaseConnection* database) {
  // Only a novel the shared state already holds is refreshed. Writing the
  // summaries of any other novel would leave it half-loaded: the workbench
  // would then answer from memory without its storylines, plot arc and
  // foreshadows instead of loading them from the database.
  auto repository = get_shared_state_repository();
  const bool summaries_held = repository->has_side(novel_id, "chapters");
  if (!summaries_held && !repository->get_raw_state(novel_id)) return;
  // The repository just checked is handed over, so the check and the writes concern the same
  // shared state.
  StateBootstrap bootstrap(repository, database);
  // One changed chapter reads its own row; a book without summaries yet, or
  // a change that moved many (a delete renumbers every later chapter), reads
  // them all.
  if (!chapter_number || !summaries_held || !bootstrap._load_chapter(novel_id, *chapter_number)) {
    bootstrap._load_chapters(novel_id);
  }
}

}  // namespace vellumor::runtime
