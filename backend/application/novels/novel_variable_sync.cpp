/*
 * Mirrors a novel's setup into Variable Hub entries. build_novel_variable_writes() strips and
 * splits the novel's fields into a list of writes, each stamped by make_write() with the same
 * scope, stage and source. sync_novel_variables() builds that whole list first and then sends it
 * in order, so an error part way leaves the earlier entries written.
 */
#include "application/novels/novel_variable_sync.h"

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "domain/novel/novel.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

NovelVariableWrite make_write(const domain::Novel& novel, std::string key,
                              const nlohmann::json& value, std::string value_type,
                              std::string display_name) {
  NovelVariableWrite write;
  write.key = std::move(key);
  // Invalid UTF-8 in the text is replaced instead of making dump() throw, and Chinese text stays
  // readable because it is not escaped. A string value is stored with its JSON quotes.
  write.value_json =
      value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  write.context_key = "novel_id:" + novel.novel_id.value();
  write.source_trace_id = "novel_service_sync";
  write.source_node_key = "novel_service";
  write.lineage_json = R"({"source": "novel_service"})";
  write.value_type = std::move(value_type);
  write.display_name = std::move(display_name);
  write.scope = "global";
  write.stage = "setup";
  return write;
}

}  // namespace

std::vector<NovelVariableWrite> build_novel_variable_writes(const domain::Novel& novel) {
  const auto& prefs = novel.generation_prefs;
  const std::string genre_label = text::strip(prefs.locked_genre);
  std::vector<std::string> genre_parts;
  // Blank parts are dropped, so "A / B//C" gives A, B and C: the major category is "A" and the
  // theme "B / C". A label of only "/" gives neither, yet is itself still written as the label.
  for (const auto& part : text::split(genre_label, "/")) {
    std::string trimmed = text::strip(part);
    if (!trimmed.empty()) genre_parts.push_back(std::move(trimmed));
  }
  const std::string genre_major = genre_parts.empty() ? std::string() : genre_parts.front();
  std::string genre_theme;
  if (genre_parts.size() >= 2) {
    genre_theme =
        text::join(std::vector<std::string>(genre_parts.begin() + 1, genre_parts.end()), " / ");
  }

  std::vector<NovelVariableWrite> writes;
  // An empty value produces no write at all, not a write of an empty string.
  auto add_text = [&](const char* key, const std::string& value, const char* display_name) {
    if (value.empty()) return;
    writes.push_back(make_write(novel, key, value, "string", display_name));
  };
  // Zero is written like any other number, since an integer has no empty form to leave out.
  auto add_integer = [&](const char* key, int value, const char* display_name) {
    writes.push_back(make_write(novel, key, value, "integer", display_name));
  };
  add_text("novel.title", text::strip(novel.title), "书名");
  add_text("novel.premise", text::strip(novel.premise), "故事创意");
  add_integer("novel.target_chapters", novel.target_chapters, "目标章节数");
  add_integer("novel.target_words_per_chapter", novel.target_words_per_chapter, "每章目标字数");
  add_text("novel.genre_label", genre_label, "类型标签");
  add_text("novel.genre_major", genre_major, "类型大类");
  add_text("novel.genre_theme", genre_theme, "类型主题");
  add_text("novel.world_preset", text::strip(prefs.locked_world_preset), "世界基调");
  add_text("novel.story_structure", text::strip(prefs.locked_story_structure), "剧情结构");
  add_text("novel.pacing_control", text::strip(prefs.locked_pacing_control), "节奏把控");
  add_text("novel.writing_style", text::strip(prefs.locked_writing_style), "写作风格");
  add_text("novel.special_requirements", text::strip(prefs.locked_special_requirements),
           "特殊要求");
  return writes;
}

void sync_novel_variables(const domain::Novel& novel, VariableHubWriter* hub) {
  if (hub == nullptr) {
    static auto log = logging::get_logger("application.novels");
    VLOG_DEBUG(log, "Variable Hub not installed; setup of novel {} not mirrored",
               novel.novel_id.value());
    return;
  }
  for (const auto& write : build_novel_variable_writes(novel)) hub->set_value(write);
}

}  // namespace vellumor::application
