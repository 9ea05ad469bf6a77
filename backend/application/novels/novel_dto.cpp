/*
 * Turns a domain novel into the flat record the routes answer with, and that record into JSON.
 * Both from_domain overloads fill the plain fields through one helper, then walk the chapters,
 * counting each text and summing the words into the total. to_json builds a tree, while
 * to_json_text sends the same members through NovelRecordText, so a key added, renamed or moved in
 * one has to change in the other as well.
 */
#include "application/novels/novel_dto.h"

#include <nlohmann/json.hpp>

#include "application/novels/length_tiers.h"
#include "application/novels/novel_record_text.h"
#include "application/novels/public_stage.h"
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
  // A preference holding only whitespace strips to empty and so counts as unset, which lets the
  // premise fill it below.
  dto.locked_genre = text::strip(prefs.locked_genre);
  dto.locked_world_preset = text::strip(prefs.locked_world_preset);
  // The premise is parsed only when one of the two is missing, and each is filled on its own: a
  // stored genre with an empty preset keeps the genre and takes just the world tone.
  if (dto.locked_genre.empty() || dto.locked_world_preset.empty()) {
    const GenreWorld parsed = parse_genre_world_from_premise(novel.premise);
    if (dto.locked_genre.empty()) dto.locked_genre = parsed.genre;
    if (dto.locked_world_preset.empty()) dto.locked_world_preset = parsed.world_tone;
  }
  dto.locked_story_structure = text::strip(prefs.locked_story_structure);
  dto.locked_pacing_control = text::strip(prefs.locked_pacing_control);
  dto.locked_writing_style = text::strip(prefs.locked_writing_style);
  dto.locked_special_requirements = text::strip(prefs.locked_special_requirements);
  // Zero or a negative number means no target was set, so the domain default is answered instead.
  dto.target_words_per_chapter = novel.target_words_per_chapter > 0
                                     ? novel.target_words_per_chapter
                                     : domain::Novel::kDefaultTargetWordsPerChapter;
  // The preferences go out as stored, so a genre taken from the premise appears in locked_genre
  // but not in here.
  dto.generation_prefs = prefs;
  return dto;
}

// The chapter's word count, checking its text's UTF-8 in the same pass
// (a long book's record counts and writes megabytes).
void count_content(NovelChapterRow& row, const domain::Chapter& chapter) {
  const CountedText counted = count_chapter_text(chapter.content());
  row.word_count = counted.words;
  row.content_valid = counted.valid_utf8;
}

}  // namespace

NovelDTO NovelDTO::from_domain(const domain::Novel& novel) {
  NovelDTO dto = novel_fields(novel);
  dto.chapters.reserve(novel.chapters.size());
  for (const auto& chapter : novel.chapters) {
    NovelChapterRow row{chapter.id(), chapter.number, chapter.title, chapter.content()};
    count_content(row, chapter);
    dto.total_word_count += row.word_count;
    dto.chapters.push_back(std::move(row));
  }
  return dto;
}

NovelDTO NovelDTO::from_domain(domain::Novel&& novel) {
  NovelDTO dto = novel_fields(novel);
  dto.chapters.reserve(novel.chapters.size());
  for (auto& chapter : novel.chapters) {
    NovelChapterRow row{chapter.id(), chapter.number, std::move(chapter.title), {}};
    // Counting reads the chapter's own text, so it must come before take_content moves that text
    // into the row.
    count_content(row, chapter);
    row.content = std::move(chapter).take_content();
    dto.total_word_count += row.word_count;
    dto.chapters.push_back(std::move(row));
  }
  return dto;
}

nlohmann::ordered_json NovelDTO::to_json() const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : chapters) {
    // content_valid is left out: it only tells the text writer which check it can skip.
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

std::string NovelDTO::to_json_text() const {
  // 1024 bytes stand for the novel's own fields and 96 per chapter for key names, quotes and
  // numbers: a chapter with 3000 bytes of content, a 30-byte title and a 40-byte id adds 3166.
  // Escaped characters can exceed this, and the buffer then grows.
  std::size_t size = 1024;
  for (const auto& row : chapters)
    size += row.content.size() + row.title.size() + row.id.size() + 96;
  NovelRecordText text(*this, size);
  for (const auto& row : chapters) text.add(row);
  // The total is passed in because adding a row does not count towards the writer's words().
  return std::move(text).finish(total_word_count);
}

}  // namespace vellumor::application
