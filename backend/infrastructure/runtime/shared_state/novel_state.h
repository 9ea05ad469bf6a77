#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text/value_text.h"
#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

// Truth of a loose value: null, false, 0, "" and empty containers are false.
using text::is_truthy;

// The typed part of a novel's runtime record "novel:{novel_id}". Its map form
// has exactly the 23 keys below, in this order; loose runtime fields of the
// stored record are not part of it.
struct NovelState {
  std::string novel_id;
  std::string title;
  std::string autopilot_status = "stopped";
  std::string current_stage = "writing";
  std::optional<long long> current_act;
  std::optional<long long> current_chapter_in_act;
  long long current_beat_index = 0;
  long long current_auto_chapters = 0;  // chapters written by the autopilot
  long long target_chapters = 0;
  long long target_words_per_chapter = 2500;
  long long consecutive_error_count = 0;
  double last_chapter_tension = 0.0;
  bool auto_approve_mode = false;
  bool needs_review = false;
  std::string active_invocation_session_id;
  std::string active_invocation_operation;
  std::string active_invocation_node_key;
  std::string active_invocation_status;
  std::string active_invocation_policy;
  bool has_active_invocation = false;
  bool requires_ai_review = false;
  std::string autopilot_pause_reason;
  double _updated_at = 0.0;  // epoch seconds of the last typed write

  // The 23 keys in order.
  Json to_dict() const;

  // Takes each field from `map` or its default (`_updated_at`: now) and
  // ignores other keys. Values are read leniently: a null or unreadable value
  // of a plain number, text or flag field gives the default; flags count by
  // truth. Throws std::invalid_argument("novel_id") when `map` is not a map
  // or lacks a text `novel_id`.
  static NovelState from_dict(const Json& map);

  // True for the 23 field names.
  static bool is_field(std::string_view name);

  // This state with every field named in `fields` (a map) replaced; names
  // that are not fields are ignored.
  NovelState with_fields(const Json& fields) const;
};

// The light chapter row of a novel's ":chapters" list.
struct ChapterSummary {
  std::string id;
  long long number = 0;
  std::string title;
  std::string status = "draft";
  long long word_count = 0;

  // `id`, `number`, `title`, `status`, `word_count` in this order.
  Json to_dict() const;
  // Throws std::invalid_argument when `id` or `number` is missing.
  static ChapterSummary from_dict(const Json& map);
};

}  // namespace vellumor::runtime
