#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/novel/novel.h"

namespace vellumor::persistence {

class RowView;

// The columns of `novels` in the order a save writes them.
inline constexpr std::array<std::string_view, 32> kNovelColumns = {
    "id",
    "title",
    "slug",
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
    "generation_prefs_json",
    "created_at",
    "updated_at",
};

// True for the columns a partial update may name: every column but the key.
bool is_novel_patch_column(std::string_view column);

// The values a save writes, keyed by column (`kNovelColumns`): slug = id,
// enumerations as texts, booleans as 1/0, the last-audit JSON escaped (null
// when empty), the preferences unescaped. `now` fills both time columns.
nlohmann::json novel_to_row(const domain::Novel& novel, std::string_view now);

// A stored row as a novel: unknown enumeration texts read as their defaults,
// null or empty last-audit texts as empty values, unreadable preferences as
// the defaults. Throws the parse error of last-audit JSON that is not JSON.
domain::Novel novel_from_row(const nlohmann::json& row);

// The same novel read straight from a stepped row that selects
// novel_select()'s columns, without building a generic row first. A row with
// a value of an unexpected storage class takes novel_from_row, so both
// readers answer the same novel and throw the same errors.
domain::Novel novel_from_columns(const RowView& row);

// "SELECT <kNovelColumns> FROM novels ": the selection novel_from_columns reads.
const std::string& novel_select();

// A value of a partial update as the column stores it: booleans as 1/0, maps
// and lists as escaped JSON text, anything else unchanged.
nlohmann::json novel_patch_value(const nlohmann::ordered_json& value);

// A novel to and from a plain map of its identity, metadata and chapters.
struct NovelMapper {
  // What a damaged book's refusal names, and its finding for a chapter map without a field.
  static constexpr char kRecord[] = "书";
  static constexpr char kChapterMissingFields[] = "其中一章缺少字段：";

  // `id`, `title`, `author`, `target_chapters`, `premise`, `stage` and
  // `chapters` (each `id`, `novel_id`, `number`, `title`, `content`,
  // `word_count`).
  static nlohmann::ordered_json to_dict(const domain::Novel& novel);

  // Throws domain::record_fields::DamagedRecordError naming the missing keys
  // when `id`, `title`, `author`, `target_chapters` or `stage` is missing,
  // and one naming the book with the first error for a bad value or a
  // chapter map that lacks a field. Chapters are added in order, so they must come
  // numbered 1, 2, 3...: an out-of-order one throws InvalidOperationError.
  static domain::Novel from_dict(const nlohmann::ordered_json& map);
};

}  // namespace vellumor::persistence
