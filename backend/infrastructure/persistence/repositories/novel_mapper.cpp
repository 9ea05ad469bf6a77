#include "infrastructure/persistence/repositories/novel_mapper.h"

#include <stdexcept>
#include <string>

#include "common/json/json_text.h"
#include "domain/shared/record_fields.h"
#include "infrastructure/persistence/database/novel_listing_query.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

json optional_value(const auto& value) { return value ? json(*value) : json(nullptr); }

// Empty audit values are stored as null, so that "no audit yet" has one form.
json audit_json(const ordered_json& value) {
  if (value.is_null() || value.empty()) return nullptr;
  return json_text::dump_escaped(value);
}

}  // namespace

bool is_novel_patch_column(std::string_view column) {
  if (column == "id") return false;
  for (std::string_view known : kNovelColumns) {
    if (known == column) return true;
  }
  return false;
}

json novel_to_row(const domain::Novel& novel, std::string_view now) {
  const std::string& id = novel.novel_id.value();
  json row = json::object();
  row["id"] = id;
  row["title"] = novel.title;
  row["slug"] = id;
  row["author"] = novel.author;
  row["target_chapters"] = novel.target_chapters;
  row["premise"] = novel.premise;
  row["autopilot_status"] = std::string(domain::to_text(novel.autopilot_status));
  row["auto_approve_mode"] = novel.auto_approve_mode ? 1 : 0;
  row["current_stage"] = std::string(domain::to_text(novel.current_stage));
  row["current_act"] = novel.current_act;
  row["current_chapter_in_act"] = novel.current_chapter_in_act;
  row["max_auto_chapters"] = novel.max_auto_chapters;
  row["current_auto_chapters"] = novel.current_auto_chapters;
  row["last_chapter_tension"] = novel.last_chapter_tension;
  row["consecutive_error_count"] = novel.consecutive_error_count;
  row["current_beat_index"] = novel.current_beat_index;
  row["beats_completed"] = novel.beats_completed ? 1 : 0;
  row["last_audit_chapter_number"] = optional_value(novel.last_audit_chapter_number);
  row["last_audit_similarity"] = optional_value(novel.last_audit_similarity);
  row["last_audit_drift_alert"] = novel.last_audit_drift_alert ? 1 : 0;
  row["last_audit_narrative_ok"] = novel.last_audit_narrative_ok ? 1 : 0;
  row["last_audit_at"] = optional_value(novel.last_audit_at);
  row["last_audit_vector_stored"] = novel.last_audit_vector_stored ? 1 : 0;
  row["last_audit_foreshadow_stored"] = novel.last_audit_foreshadow_stored ? 1 : 0;
  row["last_audit_triples_extracted"] = novel.last_audit_triples_extracted ? 1 : 0;
  row["last_audit_quality_scores"] = audit_json(novel.last_audit_quality_scores);
  row["last_audit_issues"] = audit_json(novel.last_audit_issues);
  row["target_words_per_chapter"] = novel.target_words_per_chapter;
  row["audit_progress"] = optional_value(novel.audit_progress);
  row["generation_prefs_json"] = json_text::dump_unescaped(novel.generation_prefs.to_dict());
  row["created_at"] = std::string(now);
  row["updated_at"] = std::string(now);
  return row;
}

domain::Novel novel_from_row(const json& row) {
  json normalised = row;
  for (const char* key : {"last_audit_quality_scores", "last_audit_issues"}) {
    auto it = normalised.find(key);
    if (it != normalised.end() && it->is_string() && it->get_ref<const std::string&>().empty()) *it = nullptr;
  }
  return build_novel_from_dict(normalised);
}

json novel_patch_value(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_object() || value.is_array()) return json_text::dump_escaped(value);
  return json(value);
}

ordered_json NovelMapper::to_dict(const domain::Novel& novel) {
  ordered_json chapters = ordered_json::array();
  for (const domain::Chapter& chapter : novel.chapters) {
    chapters.push_back({{"id", chapter.id()},
                        {"novel_id", chapter.novel_id.value()},
                        {"number", chapter.number},
                        {"title", chapter.title},
                        {"content", chapter.content()},
                        {"word_count", chapter.word_count().value()}});
  }
  return {{"id", novel.novel_id.value()},
          {"title", novel.title},
          {"author", novel.author},
          {"target_chapters", novel.target_chapters},
          {"premise", novel.premise},
          {"stage", std::string(domain::to_text(novel.stage))},
          {"chapters", std::move(chapters)}};
}

domain::Novel NovelMapper::from_dict(const ordered_json& map) {
  namespace f = domain::record_fields;
  f::require(map, {"id", "title", "author", "target_chapters", "stage"});
  try {
    domain::Novel novel(domain::NovelId(f::text(map, "id")), f::text(map, "title"), f::text(map, "author"),
                        f::integer(map, "target_chapters", 0));
    novel.premise = f::text(map, "premise");
    novel.stage = domain::novel_stage_from_text(f::text(map, "stage"));
    const auto chapters = map.find("chapters");
    if (chapters != map.end() && !chapters->is_null()) {
      for (const ordered_json& chapter : *chapters) {
        std::string missing;
        for (const char* key : {"id", "novel_id", "number", "title", "content", "word_count"}) {
          if (chapter.is_object() && chapter.contains(key)) continue;
          missing += missing.empty() ? key : std::string(", ") + key;
        }
        if (!missing.empty()) throw std::invalid_argument(kChapterMissingFields + missing);
        // The stored word count is not trusted: the chapter counts its own text.
        novel.add_chapter(domain::Chapter(f::text(chapter, "id"), domain::NovelId(f::text(chapter, "novel_id")),
                                          f::integer(chapter, "number", 0), f::text(chapter, "title"),
                                          f::text(chapter, "content")));
      }
    }
    return novel;
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(kInvalidFormat + std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(kInvalidFormat + std::string(e.what()));
  }
}

}  // namespace vellumor::persistence
