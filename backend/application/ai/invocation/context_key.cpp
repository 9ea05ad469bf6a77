/*
 * Builds Variable Hub context keys from the ids found in an invocation context. Members are read
 * through present_text, so a missing, null or empty id counts as absent everywhere.
 * context_key_for_scope widens the key when ids are lacking, while bound_context_key first refuses
 * such contexts and then delegates to it.
 */
#include "application/ai/invocation/context_key.h"

#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::application::invocation {
namespace {

// The member's plain text, or nullopt-like "" with `present` false when the
// member is missing, null or the empty text.
bool present_text(const domain::JsonMap& context, const char* key, std::string& out) {
  if (!context.is_object()) return false;
  const auto found = context.find(key);
  if (found == context.end() || found->is_null()) return false;
  // `out` is overwritten before the emptiness test, so a false return may leave it changed.
  out = text::str(*found);
  return !out.empty();
}

}  // namespace

std::string context_key_for_scope(const domain::JsonMap& context, std::string_view scope) {
  std::string novel_id;
  if (present_text(context, "novel_id", novel_id)) novel_id = text::strip(novel_id);
  const std::string level = text::to_lower(text::strip(scope));
  std::string chapter_number;
  std::string beat_index;
  const bool has_chapter = present_text(context, "chapter_number", chapter_number);
  const bool has_beat = present_text(context, "beat_index", beat_index);
  if (!novel_id.empty()) {
    const std::string novel_part = "novel_id:" + novel_id;
    // A beat without its index drops to the chapter key, and without a chapter number to the novel
    // key.
    if (level == "beat" && has_chapter && has_beat) {
      return novel_part + "|chapter_number:" + chapter_number + "|beat_index:" + beat_index;
    }
    if ((level == "beat" || level == "scene" || level == "chapter") && has_chapter) {
      return novel_part + "|chapter_number:" + chapter_number;
    }
    return novel_part;
  }
  return "global";
}

bool is_chapter_scope(std::string_view scope) {
  const std::string level = text::to_lower(text::strip(scope));
  return level == "chapter" || level == "scene" || level == "beat";
}

std::optional<std::string> bound_context_key(const domain::JsonMap& context,
                                             std::string_view scope) {
  std::string novel_id;
  // A blank id such as "  " must count as absent, because context_key_for_scope trims it and would
  // answer "global".
  const bool has_novel =
      present_text(context, "novel_id", novel_id) && !text::strip(novel_id).empty();
  std::string chapter_number;
  const bool has_chapter = present_text(context, "chapter_number", chapter_number);
  if (is_chapter_scope(scope) && !(has_novel && has_chapter)) return std::nullopt;
  if (text::to_lower(text::strip(scope)) == "novel" && !has_novel) return std::nullopt;
  return context_key_for_scope(context, scope);
}

}  // namespace vellumor::application::invocation
