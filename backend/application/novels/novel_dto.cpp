#include "application/novels/novel_dto.h"

#include <nlohmann/json.hpp>

#include "application/novels/length_tiers.h"
#include "application/novels/public_stage.h"
#include "common/json/json_string_writer.h"
#include "common/text/unicode.h"
#include "domain/novel/novel.h"

namespace vellumor::application {

namespace {

// Every field but the chapter rows and the total.
NovelDTO novel_fields(const domain::Novel& novel) {
  NovelDTO dto;
  dto.id = novel.novel_id.value();
  dto.title = novel.title;
  dto.author = novel.author;
  dto.target_chapters = novel.target_chapters;
  dto.stage = public_stage(domain::to_text(novel.stage), domain::to_text(novel.current_stage));
  dto.premise = novel.premise;
  dto.slug = dto.id;
  dto.autopilot_status = std::string(domain::to_text(novel.autopilot_status));
  dto.auto_approve_mode = novel.auto_approve_mode;

  const auto& prefs = novel.generation_prefs;
  dto.locked_genre = text::strip(prefs.locked_genre);
  dto.locked_world_preset = text::strip(prefs.locked_world_preset);
  if (dto.locked_genre.empty() || dto.locked_world_preset.empty()) {
    const GenreWorld parsed = parse_genre_world_from_premise(novel.premise);
    if (dto.locked_genre.empty()) dto.locked_genre = parsed.genre;
    if (dto.locked_world_preset.empty()) dto.locked_world_preset = parsed.world_tone;
  }
  dto.locked_story_structure = text::strip(prefs.locked_story_structure);
  dto.locked_pacing_control = text::strip(prefs.locked_pacing_control);
  dto.locked_writing_style = text::strip(prefs.locked_writing_style);
  dto.locked_special_requirements = text::strip(prefs.locked_special_requirements);
  dto.target_words_per_chapter = novel.target_words_per_chapter > 0 ? novel.target_words_per_chapter
                                                                    : domain::Novel::kDefaultTargetWordsPerChapter;
  dto.generation_prefs = prefs;
  return dto;
}

}  // namespace

NovelDTO NovelDTO::from_domain(const domain::Novel& novel) {
  NovelDTO dto = novel_fields(novel);
  dto.chapters.reserve(novel.chapters.size());
  for (const auto& chapter : novel.chapters) {
    NovelChapterRow row{chapter.id(), chapter.number, chapter.title, chapter.content(), chapter.word_count().value()};
    dto.total_word_count += row.word_count;
    dto.chapters.push_back(std::move(row));
  }
  return dto;
}

NovelDTO NovelDTO::from_domain(domain::Novel&& novel) {
  NovelDTO dto = novel_fields(novel);
  dto.chapters.reserve(novel.chapters.size());
  for (auto& chapter : novel.chapters) {
    const std::int64_t words = chapter.word_count().value();
    std::string content = std::move(chapter).take_content();
    dto.chapters.push_back(NovelChapterRow{chapter.id(), chapter.number, std::move(chapter.title), std::move(content),
                                           words});
    dto.total_word_count += words;
  }
  return dto;
}

nlohmann::ordered_json NovelDTO::to_json() const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : chapters) {
    rows.push_back({{"id", row.id},
                    {"number", row.number},
                    {"title", row.title},
                    {"content", row.content},
                    {"word_count", row.word_count}});
  }
  return {{"id", id},
          {"title", title},
          {"author", author},
          {"target_chapters", target_chapters},
          {"stage", stage},
          {"premise", premise},
          {"chapters", std::move(rows)},
          {"total_word_count", total_word_count},
          {"slug", slug},
          {"has_bible", has_bible},
          {"has_outline", has_outline},
          {"autopilot_status", autopilot_status},
          {"auto_approve_mode", auto_approve_mode},
          {"locked_genre", locked_genre},
          {"locked_world_preset", locked_world_preset},
          {"locked_story_structure", locked_story_structure},
          {"locked_pacing_control", locked_pacing_control},
          {"locked_writing_style", locked_writing_style},
          {"locked_special_requirements", locked_special_requirements},
          {"target_words_per_chapter", target_words_per_chapter},
          {"generation_prefs", generation_prefs.to_dict()}};
}

namespace {

// `,"key":` (or `{"key":` for the first member), then the value.
// Nearly every book carries the same preferences: a book list or a read
// writes the text of the last ones again instead of building their tree.
const std::string& generation_prefs_text(const domain::GenerationPreferences& prefs) {
  thread_local domain::GenerationPreferences last;
  thread_local std::string text;
  if (text.empty() || !(prefs == last)) {
    text = prefs.to_dict().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    last = prefs;
  }
  return text;
}

class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}
  std::string& key(std::string_view name) {
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_ += "\":";
    return out_;
  }
  void text(std::string_view name, std::string_view value) { json_text::append_json_string(key(name), value); }
  void integer(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
  void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void close() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string NovelDTO::to_json_text() const {
  std::size_t size = 1024;
  for (const auto& row : chapters) size += row.content.size() + row.title.size() + row.id.size() + 96;
  std::string out;
  out.reserve(size);
  MemberWriter novel(out);
  novel.text("id", id);
  novel.text("title", title);
  novel.text("author", author);
  novel.integer("target_chapters", target_chapters);
  novel.text("stage", stage);
  novel.text("premise", premise);
  novel.key("chapters").push_back('[');
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    if (i > 0) out.push_back(',');
    const NovelChapterRow& row = chapters[i];
    MemberWriter chapter(out);
    chapter.text("id", row.id);
    chapter.integer("number", row.number);
    chapter.text("title", row.title);
    chapter.text("content", row.content);
    chapter.integer("word_count", row.word_count);
    chapter.close();
  }
  out.push_back(']');
  novel.integer("total_word_count", total_word_count);
  novel.text("slug", slug);
  novel.flag("has_bible", has_bible);
  novel.flag("has_outline", has_outline);
  novel.text("autopilot_status", autopilot_status);
  novel.flag("auto_approve_mode", auto_approve_mode);
  novel.text("locked_genre", locked_genre);
  novel.text("locked_world_preset", locked_world_preset);
  novel.text("locked_story_structure", locked_story_structure);
  novel.text("locked_pacing_control", locked_pacing_control);
  novel.text("locked_writing_style", locked_writing_style);
  novel.text("locked_special_requirements", locked_special_requirements);
  novel.integer("target_words_per_chapter", target_words_per_chapter);
  novel.key("generation_prefs") += generation_prefs_text(generation_prefs);
  novel.close();
  return out;
}

}  // namespace vellumor::application
