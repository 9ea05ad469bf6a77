/*
 * Converts story nodes to and from rows of `story_nodes`, with kStoryNodeColumns as the shared
 * contract: the select text, the insert text, the value array and the index-based reader all
 * follow its order. Writing turns a node into an array of values that lines up with the insert's
 * marks. Reading a stepped row first records the storage class of each column and checks that the
 * typed readers can take them all. If they can, the node is filled directly by index; if not, the
 * row goes as JSON through StoryNode::from_dict. Both SQL texts are built on first use and then
 * shared.
 */
#include "infrastructure/persistence/repositories/story_node_rows.h"

#include <array>
#include <limits>
#include <optional>

#include "common/json/json_text.h"
#include "common/time/timestamps.h"
#include "domain/shared/record_fields.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/nullable_value.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// An empty list becomes the text "[]" rather than NULL, which is the form list_of recognises
// without parsing.
std::string list_text(const std::vector<std::string>& items) {
  return json_text::dump_escaped(json(items));
}

// The row's columns by name (a namespace of their own: other tables' row
// readers name their columns alike); the indexes follow kStoryNodeColumns.
namespace node_column {
enum Column : int {
  kId,
  kNovelId,
  kParentId,
  kNodeType,
  kNumber,
  kTitle,
  kDescription,
  kOrderIndex,
  kPlanningStatus,
  kPlanningSource,
  kChapterStart,
  kChapterEnd,
  kChapterCount,
  kSuggestedChapterCount,
  kContent,
  kOutline,
  kWordCount,
  kStatus,
  kThemes,
  kKeyEvents,
  kNarrativeArc,
  kConflicts,
  kPovCharacterId,
  kTimelineStart,
  kTimelineEnd,
  kMetadata,
  kCreatedAt,
  kUpdatedAt,
  kColumnCount
};
}  // namespace node_column
// Compares the counts only: two swapped names would still compile and fill the wrong fields, so a
// new column has to go to the same position in the enumeration, in kStoryNodeColumns and in
// story_node_values.
static_assert(node_column::kColumnCount == static_cast<int>(kStoryNodeColumns.size()));

// What the typed reader takes as it is; anything else (a real in a number
// column, a number in a text column, a blob) goes the generic way.
bool integer_column(int column) {
  using enum node_column::Column;
  switch (column) {
    case kNumber:
    case kOrderIndex:
    case kChapterStart:
    case kChapterEnd:
    case kChapterCount:
    case kSuggestedChapterCount:
    case kWordCount:
      return true;
    default:
      return false;
  }
}

// A stepped row with its columns' storage classes read once: every read of
// a class asks SQLite under its lock.
struct Columns {
  explicit Columns(const RowView& row_in) : row(row_in) {
    for (int column = 0; column < node_column::kColumnCount; ++column) {
      kinds[static_cast<std::size_t>(column)] = row.kind(column);
    }
  }
  bool null(int column) const {
    return kinds[static_cast<std::size_t>(column)] == RowView::Kind::kNull;
  }

  // Held by reference, so the row must outlive this object and stay on the same step; after
  // another step the recorded kinds would describe a different row.
  const RowView& row;
  std::array<RowView::Kind, node_column::kColumnCount> kinds{};
};

// Decides whether the typed readers below may be used. NULL passes in every column, because each
// reader has its own answer for it. One unsuitable value rejects the whole row, so a node is never
// read half one way and half the other.
bool plain_row(const Columns& columns) {
  for (int column = 0; column < node_column::kColumnCount; ++column) {
    const RowView::Kind kind = columns.kinds[static_cast<std::size_t>(column)];
    if (kind == RowView::Kind::kNull) continue;
    if (!integer_column(column)) {
      if (kind != RowView::Kind::kText) return false;
      continue;
    }
    if (kind != RowView::Kind::kInteger) return false;
    const std::int64_t value = columns.row.integer(column);
    // SQLite integers have 64 bits and the node's fields are int. With a 32-bit int, 2147483647
    // passes while 2147483648 sends the row to the generic reader instead of being cut off by the
    // cast in optional_int.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
      return false;
  }
  return true;
}

std::optional<std::string> optional_text(const Columns& columns, int column) {
  if (columns.null(column)) return std::nullopt;
  return std::string(columns.row.text(column));
}

// The fallback replaces NULL only; a stored empty text stays empty.
std::string text_or(const Columns& columns, int column, std::string_view fallback) {
  return columns.null(column) ? std::string(fallback) : std::string(columns.row.text(column));
}

std::optional<int> optional_int(const Columns& columns, int column) {
  if (columns.null(column)) return std::nullopt;
  // The cast loses nothing as long as plain_row has accepted the row, so this must not be called
  // before that check.
  return static_cast<int>(columns.row.integer(column));
}

int int_or(const Columns& columns, int column, int fallback) {
  return optional_int(columns, column).value_or(fallback);
}

std::vector<std::string> list_of(const Columns& columns, int column) {
  if (columns.null(column)) return {};
  const std::string_view stored = columns.row.text(column);
  // Most nodes keep their lists empty: no parser for those.
  if (stored == "[]") return {};
  return domain::StoryNode::parse_list_text(stored);
}

domain::TimePoint time_of(const Columns& columns, int column) {
  // A missing or empty time reads as the current moment, so two reads of such a row can give
  // different times.
  if (columns.null(column) || columns.row.text(column).empty()) return domain::utcnow();
  return domain::record_fields::parse_local_time(columns.row.text(column));
}

}  // namespace

// Values are matched to columns by position alone, so this order must equal kStoryNodeColumns.
// Absent optional fields pass through nullable, while the three lists and the metadata are always
// written as JSON text.
json story_node_values(const domain::StoryNode& node) {
  return json::array(
      {node.id, node.novel_id, nullable(node.parent_id),
       std::string(domain::to_text(node.node_type)), node.number, node.title,
       nullable(node.description), node.order_index,
       std::string(domain::to_text(node.planning_status)),
       std::string(domain::to_text(node.planning_source)), nullable(node.chapter_start),
       nullable(node.chapter_end), node.chapter_count, nullable(node.suggested_chapter_count),
       nullable(node.content), nullable(node.outline), node.word_count, node.status,
       list_text(node.themes), list_text(node.key_events), nullable(node.narrative_arc),
       list_text(node.conflicts), nullable(node.pov_character_id), nullable(node.timeline_start),
       nullable(node.timeline_end),
       // Raw UTF-8: a chapter's plan in its metadata is most of
       // the node, and escaped each character took six bytes.
       json_text::dump_unescaped(node.metadata), timestamps::iso_local_naive(node.created_at),
       timestamps::iso_local_naive(node.updated_at)});
}

domain::StoryNode story_node_from_row(const json& row) {
  // The conversion to ordered_json is there because from_dict is handed that type; the parsing and
  // defaults of this path are from_dict's own.
  return domain::StoryNode::from_dict(nlohmann::ordered_json(row));
}

}  // namespace vellumor::persistence

namespace vellumor::persistence {

domain::StoryNode story_node_from_columns(const RowView& row) {
  using enum node_column::Column;
  const Columns columns(row);
  // Must come before any typed read: the readers below trust the kinds and ranges checked here.
  if (!plain_row(columns)) return story_node_from_row(row.row());
  // The constructor takes the identifying fields and the order; everything else is assigned
  // afterwards. A NULL node type reaches node_type_from_text as an empty text.
  domain::StoryNode node(text_or(columns, kId, ""), text_or(columns, kNovelId, ""),
                         domain::node_type_from_text(text_or(columns, kNodeType, "")),
                         int_or(columns, kNumber, 0), text_or(columns, kTitle, ""),
                         int_or(columns, kOrderIndex, 0));
  node.parent_id = optional_text(columns, kParentId);
  node.description = optional_text(columns, kDescription);
  node.planning_status =
      domain::planning_status_from_text(text_or(columns, kPlanningStatus, "draft"));
  node.planning_source =
      domain::planning_source_from_text(text_or(columns, kPlanningSource, "manual"));
  node.chapter_start = optional_int(columns, kChapterStart);
  node.chapter_end = optional_int(columns, kChapterEnd);
  node.chapter_count = int_or(columns, kChapterCount, 0);
  node.suggested_chapter_count = optional_int(columns, kSuggestedChapterCount);
  node.content = optional_text(columns, kContent);
  node.outline = optional_text(columns, kOutline);
  node.word_count = int_or(columns, kWordCount, 0);
  node.status = text_or(columns, kStatus, "draft");
  node.themes = list_of(columns, kThemes);
  node.key_events = list_of(columns, kKeyEvents);
  node.narrative_arc = optional_text(columns, kNarrativeArc);
  node.conflicts = list_of(columns, kConflicts);
  node.pov_character_id = optional_text(columns, kPovCharacterId);
  node.timeline_start = optional_text(columns, kTimelineStart);
  node.timeline_end = optional_text(columns, kTimelineEnd);
  // For NULL or "{}" the metadata keeps the value the constructor gave it, and no parser runs.
  if (!columns.null(kMetadata) && row.text(kMetadata) != "{}") {
    node.metadata = domain::StoryNode::parse_metadata_text(row.text(kMetadata));
  }
  node.created_at = time_of(columns, kCreatedAt);
  node.updated_at = time_of(columns, kUpdatedAt);
  return node;
}

const std::string& story_node_select() {
  static const std::string sql = [] {
    std::string text = "SELECT ";
    for (std::string_view column : kStoryNodeColumns) {
      // "SELECT " is 7 characters long, so the first column is added without a comma and the later
      // ones get one: "SELECT id", then "SELECT id, novel_id".
      if (text.size() > 7) text += ", ";
      text += column;
    }
    return text + " FROM story_nodes ";
  }();
  // The reference stays valid until the program ends, and C++ makes the first initialisation of a
  // local static safe between threads.
  return sql;
}

const std::string& story_node_insert() {
  static const std::string sql = [] {
    std::string columns;
    std::string marks;
    for (std::string_view column : kStoryNodeColumns) {
      columns += (columns.empty() ? "" : ", ") + std::string(column);
      // One mark is added per column in the same pass, so 28 columns give 28 marks and the counts
      // cannot drift apart.
      marks += marks.empty() ? "?" : ", ?";
    }
    return "INSERT INTO story_nodes (" + columns + ") VALUES (" + marks + ")";
  }();
  return sql;
}

}  // namespace vellumor::persistence
