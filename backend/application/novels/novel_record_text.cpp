/*
 * Writes a novel's record as JSON text by appending to one buffer, with no tree of the whole in
 * between. The constructor writes the members before the chapter list and leaves the object open,
 * add appends chapters, and finish closes the list and writes the remaining members, so the calls
 * must come in that order. With a sink set, the buffer is emptied into it whenever a chapter
 * brings it to the batch size, and from then on chapters cannot be dropped. A process-wide table
 * of recent record sizes helps callers reserve the next buffer at once.
 */
#include "application/novels/novel_record_text.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/novels/novel_dto.h"
#include "common/json/json_string_writer.h"
#include "common/memory/large_buffers.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/utf8_scan.h"
#include "common/text/word_count.h"
#include "domain/chapter/chapter_repository.h"

namespace vellumor::application {

namespace {

// Nearly every book carries the same preferences: a book list or a read
// writes the text of the last ones again instead of building their tree.
const std::string& generation_prefs_text(const domain::GenerationPreferences& prefs) {
  // One cache per thread, so no lock is needed. The returned reference holds its text only until
  // the next call on the same thread with other preferences, so callers append it at once.
  thread_local domain::GenerationPreferences last;
  thread_local std::string text;
  // The empty text marks the first call: default preferences would otherwise equal `last` before
  // any text had been built.
  if (text.empty() || !(prefs == last)) {
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. `last` is set
    // afterwards, so an exception here leaves the earlier pair matching.
    text = prefs.to_dict().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    last = prefs;
  }
  return text;
}

// `,"key":` (or `{"key":` for the first member), then the value.
class MemberWriter {
 public:
  // `continuing`: members were written before, by another writer.
  explicit MemberWriter(std::string& out, bool continuing = false)
      : out_(out), first_(!continuing) {}
  // The name is appended unescaped, so it must be plain text that needs no JSON escaping.
  std::string& key(std::string_view name) {
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_ += "\":";
    return out_;
  }
  void text(std::string_view name, std::string_view value) {
    json_text::append_json_string(key(name), value);
  }
  void integer(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
  void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  // Without any member the opening brace was never written, so both braces are added here.
  void close() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The last record size of a few recently answered novels, by a hash of the
// id; a collision only gives a poorer hint.
struct SizeSlot {
  std::atomic<std::uint64_t> key{0};
  std::atomic<std::size_t> size{0};
};
constexpr std::size_t kSizeSlots = 64;
SizeSlot g_record_sizes[kSizeSlots];

std::uint64_t size_key(std::string_view novel_id) {
  // Setting the low bit keeps the key from ever being 0, the value of an unused slot, so such a
  // slot never matches.
  return std::hash<std::string_view>{}(novel_id) | 1U;
}

}  // namespace

NovelRecordText::NovelRecordText(const NovelDTO& novel, std::size_t reserve, ChapterText text)
    : novel_(novel), text_(text) {
  // Even a reserve of 0 leaves room for the fields and the premise: a premise of 3000 bytes gives
  // 4024.
  out_ = vellumor::memory::take_large_buffer(
      std::max<std::size_t>(reserve, 1024 + novel.premise.size()));
  // This object is not closed here; finish carries it on with a second MemberWriter.
  MemberWriter fields(out_);
  fields.text("id", novel.id);
  fields.text("title", novel.title);
  fields.text("author", novel.author);
  fields.integer("target_chapters", novel.target_chapters);
  fields.text("stage", novel.stage);
  fields.text("premise", novel.premise);
  if (text_ != ChapterText::kNoList) fields.key("chapters").push_back('[');
  // drop_chapters cuts the buffer back to this length.
  chapters_start_ = out_.size();
}

CountedText count_chapter_text(std::string_view content) {
  // The UTF-8 check spares the JSON string a second check; the words are
  // the product's one count.
  return {text::count_words(content), text::scan::valid_code_points(content).has_value()};
}

void NovelRecordText::write_chapter(std::string_view id, int number, std::string_view title,
                                    std::string_view content, bool valid_utf8,
                                    std::int64_t word_count) {
  // Nothing is written without a list, but the add overloads that count still add the words after
  // this returns.
  if (text_ == ChapterText::kNoList) return;
  // A flag decides on the comma because the buffer may just have been emptied into the sink.
  if (any_chapter_) out_.push_back(',');
  any_chapter_ = true;
  MemberWriter chapter(out_);
  chapter.text("id", id);
  chapter.integer("number", number);
  chapter.text("title", title);
  if (text_ == ChapterText::kIncluded) {
    std::string& out = chapter.key("content");
    if (valid_utf8) {
      json_text::append_valid_json_string(out, content);
    } else {
      json_text::append_json_string(out, content);
    }
  }
  chapter.integer("word_count", word_count);
  chapter.close();
  // Tested only after a whole chapter, so a piece can exceed the batch but never splits a chapter.
  // The flag is set before the call, so a sink that throws midway still counts as having been
  // given text.
  if (sink_ && out_.size() >= batch_) {
    handed_out_ = true;
    sink_(out_);
    out_.clear();
  }
}

void NovelRecordText::hand_out(std::function<void(std::string_view)> sink, std::size_t batch) {
  sink_ = std::move(sink);
  batch_ = batch;
}

void NovelRecordText::add(std::string_view id, int number, std::string_view title,
                          std::string_view content) {
  // Counted even when the text itself is left out, since the totals need the words.
  const CountedText counted = count_chapter_text(content);
  write_chapter(id, number, title, content, counted.valid_utf8, counted.words);
  words_ += counted.words;
}

void NovelRecordText::add(const domain::ChapterListing& chapter) {
  if (chapter.words < 0) return add(chapter.id, chapter.number, chapter.title, chapter.content);
  // A text that is left out is never written, so scanning it would be wasted.
  const bool valid_utf8 =
      text_ == ChapterText::kLeftOut || text::scan::valid_code_points(chapter.content).has_value();
  write_chapter(chapter.id, chapter.number, chapter.title, chapter.content, valid_utf8,
                chapter.words);
  words_ += chapter.words;
}

void NovelRecordText::add(const NovelChapterRow& row) {
  write_chapter(row.id, row.number, row.title, row.content, row.content_valid, row.word_count);
}

void NovelRecordText::drop_chapters() {
  // After a hand-out the buffer no longer begins with the record's start, so chapters_start_ would
  // point at the wrong place.
  if (handed_out_) throw std::logic_error("chapters already handed out cannot be dropped");
  out_.resize(chapters_start_);
  any_chapter_ = false;
  words_ = 0;
}

std::string NovelRecordText::finish(std::int64_t total_word_count) && {
  if (text_ != ChapterText::kNoList) out_.push_back(']');
  // Passing true makes the first key start with a comma, as members already stand before it.
  MemberWriter novel(out_, true);
  novel.integer("total_word_count", total_word_count);
  novel.text("slug", novel_.slug);
  novel.flag("has_bible", novel_.has_bible);
  novel.flag("has_outline", novel_.has_outline);
  novel.text("autopilot_status", novel_.autopilot_status);
  novel.flag("auto_approve_mode", novel_.auto_approve_mode);
  novel.text("locked_genre", novel_.locked_genre);
  novel.text("locked_world_preset", novel_.locked_world_preset);
  novel.text("locked_story_structure", novel_.locked_story_structure);
  novel.text("locked_pacing_control", novel_.locked_pacing_control);
  novel.text("locked_writing_style", novel_.locked_writing_style);
  novel.text("locked_special_requirements", novel_.locked_special_requirements);
  novel.integer("target_words_per_chapter", novel_.target_words_per_chapter);
  novel.key("generation_prefs") += generation_prefs_text(novel_.generation_prefs);
  novel.close();
  return std::move(out_);
}

std::size_t last_record_size(std::string_view novel_id) {
  const std::uint64_t key = size_key(novel_id);
  // Key and size are separate relaxed loads, so a reader may pair one novel's key with another's
  // size. That only changes how much is reserved, not what is written.
  const SizeSlot& slot = g_record_sizes[key % kSizeSlots];
  return slot.key.load(std::memory_order_relaxed) == key ? slot.size.load(std::memory_order_relaxed)
                                                         : 0;
}

void remember_record_size(std::string_view novel_id, std::size_t size) {
  const std::uint64_t key = size_key(novel_id);
  SizeSlot& slot = g_record_sizes[key % kSizeSlots];
  slot.key.store(key, std::memory_order_relaxed);
  slot.size.store(size, std::memory_order_relaxed);
}

std::size_t record_reserve(std::string_view novel_id, std::size_t growth) {
  const std::size_t last = last_record_size(novel_id);
  // One sixty-fourth is added as room: a last size of 6,400,000 with a growth of 2,000 reserves
  // 6,502,000.
  return last > 0 ? last + last / 64 + growth : 0;
}

}  // namespace vellumor::application
