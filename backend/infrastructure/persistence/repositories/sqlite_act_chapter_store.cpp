#include "infrastructure/persistence/repositories/sqlite_act_chapter_store.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/story_node_rows.h"

namespace vellumor::persistence {
namespace {

using domain::ActChapterRefusal;
using domain::ActChapterReplacement;
using domain::ActChapterSlot;
using nlohmann::json;

// Chapter-node columns of the novel other than the act's own: ?1 the novel,
// ?2 the act.
constexpr char kOtherChapterNodes[] =
    "FROM story_nodes WHERE novel_id = ?1 AND node_type = 'chapter' AND (parent_id IS NULL OR "
    "parent_id <> ?2)";

// Ends the query of the highest chapter a new act follows: besides the
// chapter nodes, the rows that hold text, planned or not (the author's own
// chapters of a book without a tree): a new act goes after them and never
// into their numbers.
constexpr char kWrittenRowsAfter[] =
    " UNION ALL SELECT MAX(number) FROM chapters WHERE novel_id = ?1 AND content_length > 0)";

// Side rows that belong to one chapter id and go with a replaced chapter.
constexpr const char* kChapterIdTables[] = {"chapter_elements", "beat_sheets", "chapter_scenes"};

std::string canonical_chapter_id(const std::string& novel_id, int number) {
  return "chapter-" + novel_id + "-chapter-" + std::to_string(number);
}

// One run of the replacement, inside the caller's transaction.
class ActChapterRun {
 public:
  ActChapterRun(SqliteConnection& connection, const domain::StoryNode& act, int chapter_count)
      : connection_(connection), act_(act), chapter_count_(chapter_count) {}

  // Reads what the chain replaces and lays out its slots.
  void read() {
    for (const Row& row :
         connection_
             .execute("SELECT id, number FROM story_nodes WHERE parent_id = ? AND node_type = "
                      "'chapter' ORDER BY number, order_index",
                      json::array({act_.id}))
             .fetchall()) {
      own_.push_back({row["id"].get<std::string>(), row["number"].get<int>()});
      own_ids_.insert(own_.back().id);
      own_numbers_.insert(own_.back().number);
    }
    int first = 1;
    if (!own_.empty()) {
      first = own_.front().number;
    } else if (const auto highest =
                   connection_
                       .execute(std::string("SELECT MAX(n) AS n FROM (SELECT MAX(number) AS n ") +
                                    kOtherChapterNodes + kWrittenRowsAfter,
                                json::array({act_.novel_id, act_.id}))
                       .fetchone();
               highest && (*highest)["n"].is_number_integer()) {
      first = (*highest)["n"].get<int>() + 1;
    }
    for (int position = 0; position < chapter_count_; ++position) {
      const int number = first + position;
      const std::size_t index = static_cast<std::size_t>(position);
      slots_.push_back(
          {index < own_.size() ? own_[index].id : canonical_chapter_id(act_.novel_id, number),
           number});
      slot_ids_.insert(slots_.back().id);
    }
    read_rows();
  }

  // Why the chain cannot go where read() placed it; kNone when it can.
  ActChapterReplacement check() {
    ActChapterReplacement answer;
    answer.current_count = static_cast<int>(own_.size());
    std::set<int> written;
    std::set<int> taken;
    for (const RowFacts& row : rows_) {
      if (is_own(row)) {
        if (row.holds_text) written.insert(row.number);
      } else if (row.holds_text || !is_stray(row)) {
        taken.insert(slot_number_of(row));
      }
    }
    if (!written.empty()) return refused(answer, ActChapterRefusal::kWrittenChapter, written);
    if (!own_.empty() && chapter_count_ != static_cast<int>(own_.size())) {
      const auto later = first_later_number();
      if (later) return refused(answer, ActChapterRefusal::kFollowedByChapters, {*later});
    }
    for (const auto& [id, number] : other_nodes_in_slots()) taken.insert(number);
    if (!taken.empty()) return refused(answer, ActChapterRefusal::kSlotTaken, taken);
    answer.slots = slots_;
    return answer;
  }

  const std::vector<ActChapterSlot>& slots() const { return slots_; }

  // Removes the act's chapters with their rows and side rows, and the empty
  // rows no chapter node shows that sit in the slots.
  void remove_replaced() {
    json ids = json::array();
    for (const std::string& id : own_ids_) ids.push_back(id);
    for (const RowFacts& row : rows_) {
      if (own_ids_.count(row.id) == 0) ids.push_back(row.id);
    }
    const json id_list = json::array({ids.dump()});
    for (const char* table : kChapterIdTables) {
      connection_.execute(std::string("DELETE FROM ") + table +
                              " WHERE chapter_id IN (SELECT value FROM json_each(?))",
                          id_list);
    }
    connection_.execute("DELETE FROM chapters WHERE id IN (SELECT value FROM json_each(?))",
                        id_list);
    connection_.execute("DELETE FROM story_nodes WHERE id IN (SELECT value FROM json_each(?))",
                        id_list);
  }

  void write(const domain::ActChapterBatch& batch) {
    if (batch.nodes.size() != slots_.size() || batch.row_outlines.size() != slots_.size()) {
      throw std::logic_error("act chapter batch does not match its slots");
    }
    const std::string now = timestamps::iso_utc_naive();
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      const domain::StoryNode& node = batch.nodes[index];
      if (node.id != slots_[index].id || node.number != slots_[index].number) {
        throw std::logic_error("act chapter node " + node.id + " is not in its slot");
      }
      connection_.execute(story_node_insert(), story_node_values(node));
      connection_.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content, outline, status, "
          "tension_score, created_at, "
          "updated_at) VALUES (?, ?, ?, ?, '', ?, 'draft', 50.0, ?, ?)",
          json::array({node.id, act_.novel_id, node.number, node.title, batch.row_outlines[index],
                       now, now}));
    }
    for (const domain::ChapterElement& element : batch.elements) {
      SqliteChapterElementRepository::insert_with(connection_, element);
    }
    const json range = slots_.empty() ? json::array({nullptr, nullptr, 0})
                                      : json::array({slots_.front().number, slots_.back().number,
                                                     static_cast<int>(slots_.size())});
    connection_.execute(
        "UPDATE story_nodes SET chapter_start = ?, chapter_end = ?, chapter_count = ?, updated_at "
        "= ? WHERE id = ?",
        json::array({range[0], range[1], range[2], timestamps::iso_local_naive(), act_.id}));
  }

 private:
  struct RowFacts {
    std::string id;
    std::string novel_id;
    int number = 0;
    bool holds_text = false;
  };

  // Every row the chain touches: the act's own (by id or number) and those
  // in its slots (by number, or by id in any novel: ids are global).
  void read_rows() {
    json numbers = json::array();
    for (int number : own_numbers_) numbers.push_back(number);
    json ids = json::array();
    for (const std::string& id : own_ids_) ids.push_back(id);
    for (const std::string& id : slot_ids_) ids.push_back(id);
    const int first = slots_.empty() ? 0 : slots_.front().number;
    const int last = slots_.empty() ? -1 : slots_.back().number;
    connection_.for_each_row(
        "SELECT id, novel_id, number, content FROM chapters WHERE (novel_id = ?1 AND (number "
        "BETWEEN ?2 AND ?3 "
        "OR number IN (SELECT value FROM json_each(?4)))) OR id IN (SELECT value FROM "
        "json_each(?5))",
        json::array({act_.novel_id, first, last, numbers.dump(), ids.dump()}),
        [&](const RowView& row) {
          rows_.push_back({std::string(row.text(0)), std::string(row.text(1)),
                           static_cast<int>(row.integer(2)), !text::is_blank(row.text(3))});
        });
  }

  bool is_own(const RowFacts& row) const {
    return own_ids_.count(row.id) != 0 ||
           (row.novel_id == act_.novel_id && own_numbers_.count(row.number) != 0);
  }

  // A row of this book that no chapter node shows, by id or by number.
  bool is_stray(const RowFacts& row) {
    if (row.novel_id != act_.novel_id) return false;
    return !connection_
                .execute(
                    "SELECT 1 FROM story_nodes WHERE id = ?1 OR (novel_id = ?2 AND node_type = "
                    "'chapter' AND "
                    "number = ?3) LIMIT 1",
                    json::array({row.id, act_.novel_id, row.number}))
                .fetchone();
  }

  // The slot a foreign row stands in: its number, or the slot whose id it holds.
  int slot_number_of(const RowFacts& row) const {
    for (const ActChapterSlot& slot : slots_) {
      if (slot.id == row.id) return slot.number;
    }
    return row.number;
  }

  // The lowest chapter after the act's own: another act's node, or a row.
  std::optional<int> first_later_number() {
    const int last_own = own_.back().number;
    json own_ids = json::array();
    for (const std::string& id : own_ids_) own_ids.push_back(id);
    const auto row =
        connection_
            .execute(
                std::string("SELECT MIN(n) AS n FROM (SELECT MIN(number) AS n ") +
                    kOtherChapterNodes +
                    " AND number > ?3 UNION ALL SELECT MIN(number) FROM chapters WHERE novel_id = "
                    "?1 AND number > ?3 AND id NOT IN (SELECT value FROM json_each(?4)))",
                json::array({act_.novel_id, act_.id, last_own, own_ids.dump()}))
            .fetchone();
    if (!row || !(*row)["n"].is_number_integer()) return std::nullopt;
    return (*row)["n"].get<int>();
  }

  // Chapter nodes of other acts that hold a slot's number or id.
  std::vector<std::pair<std::string, int>> other_nodes_in_slots() {
    std::vector<std::pair<std::string, int>> found;
    if (slots_.empty()) return found;
    json ids = json::array();
    for (const ActChapterSlot& slot : slots_) {
      if (own_ids_.count(slot.id) == 0) ids.push_back(slot.id);
    }
    for (const Row& row :
         connection_
             .execute(
                 std::string("SELECT id, number ") + kOtherChapterNodes +
                     " AND number BETWEEN ?3 AND ?4 UNION SELECT id, number FROM story_nodes WHERE "
                     "id IN "
                     "(SELECT value FROM json_each(?5)) AND (parent_id IS NULL OR parent_id <> ?2)",
                 json::array({act_.novel_id, act_.id, slots_.front().number, slots_.back().number,
                              ids.dump()}))
             .fetchall()) {
      const std::string id = row["id"].get<std::string>();
      int number = row["number"].get<int>();
      for (const ActChapterSlot& slot : slots_) {
        if (slot.id == id) number = slot.number;
      }
      found.emplace_back(id, number);
    }
    return found;
  }

  static ActChapterReplacement refused(ActChapterReplacement answer, ActChapterRefusal refusal,
                                       const std::set<int>& numbers) {
    answer.refusal = refusal;
    answer.numbers.assign(numbers.begin(), numbers.end());
    return answer;
  }

  SqliteConnection& connection_;
  const domain::StoryNode& act_;
  const int chapter_count_;
  std::vector<ActChapterSlot> own_;  // the act's chapter nodes, by number
  std::set<std::string> own_ids_;
  std::set<int> own_numbers_;
  std::vector<ActChapterSlot> slots_;
  std::set<std::string> slot_ids_;
  std::vector<RowFacts> rows_;
};

}  // namespace

SqliteActChapterStore::SqliteActChapterStore(DatabaseConnection& db) : db_(db) {}

ActChapterReplacement SqliteActChapterStore::replace_act_chapters(
    const domain::StoryNode& act, int chapter_count,
    const std::function<domain::ActChapterBatch(const std::vector<ActChapterSlot>& slots)>& build) {
  SqliteConnection& connection = db_.get_connection();
  // Immediate: the write lock is held from the first read, so the layout
  // read cannot change before the chain is written.
  Transaction transaction(connection, Transaction::Mode::kImmediate);
  ActChapterRun run(connection, act, chapter_count);
  run.read();
  ActChapterReplacement answer = run.check();
  if (answer.refusal != ActChapterRefusal::kNone)
    return answer;  // rolled back: nothing was written
  const domain::ActChapterBatch batch = build(run.slots());
  run.remove_replaced();
  run.write(batch);
  transaction.commit();
  return answer;
}

}  // namespace vellumor::persistence
