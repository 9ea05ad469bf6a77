/*
 * Creates, reads, lists, changes and deletes novels over the repositories, answering with DTOs or
 * with JSON text written as the chapters arrive from the store. Each write takes the novel's write
 * lock, changes the store and waits on the write barrier, if there is one, before the lock is
 * released. An explicit stage from the optional stage store replaces the stage in the novel's row
 * wherever a novel is looked up or listed. In the novel reads, a failure to load chapters is
 * logged and the novel is answered without them, unless part of the text has already gone out.
 */
#include "application/novels/novel_service.h"

#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "application/novels/chapter_dto.h"
#include "application/novels/chapter_target_limits.h"
#include "application/novels/length_tiers.h"
#include "application/novels/manuscript_errors.h"
#include "application/novels/novel_id_rules.h"
#include "application/novels/novel_record_text.h"
#include "application/novels/novel_stage_store.h"
#include "application/novels/novel_variable_sync.h"
#include "application/novels/novel_write_lock.h"
#include "application/novels/read_snapshot.h"
#include "application/novels/write_barrier.h"
#include "application/statistics/completion_rate.h"
#include "common/json/compact_dump.h"
#include "common/json/json_text.h"
#include "common/memory/large_buffers.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/novel/novel.h"
#include "domain/novel/novel_repository.h"
#include "domain/shared/errors.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

auto& novel_service_log() {
  // Fetched on first use and kept; the initialization of a local static is thread-safe.
  static auto logger = logging::get_logger("application.novels");
  return logger;
}

}  // namespace

// The repositories are held by reference and must outlive the service. story_nodes may be null,
// and then every outline flag is false.
NovelService::NovelService(domain::NovelRepository& novels, domain::ChapterRepository& chapters,
                           domain::StoryNodeRepository* story_nodes, NovelServiceSupport support)
    : novels_(novels),
      chapters_(chapters),
      story_nodes_(story_nodes),
      support_(std::move(support)) {}

NovelService::~NovelService() = default;

NovelDTO NovelService::create_novel(const CreateNovelInput& input) {
  // A blank id fails as the domain id does (a plain value error); the other
  // refusals are the client's unsafe choice (InvalidNovelIdError).
  if (text::is_blank(input.novel_id)) throw vellumor::text::InvalidArgument(kNovelIdEmpty);
  if (auto problem = new_novel_id_problem(input.novel_id)) throw InvalidNovelIdError(*problem);
  // The lengths are settled before the lock is taken, so both the chapter count and the words per
  // chapter are known when the novel is built.
  const LengthParams length = resolve_v1_length_params(
      input.length_tier ? std::optional<std::string_view>(*input.length_tier) : std::nullopt,
      input.target_chapters, input.target_words_per_chapter);

  domain::Novel novel(domain::NovelId(input.novel_id), input.title, input.author,
                      length.target_chapters);
  novel.premise = text::strip(input.premise);
  novel.stage = domain::NovelStage::kPlanning;
  novel.target_words_per_chapter = length.words_per_chapter;
  auto& prefs = novel.generation_prefs;
  prefs.locked_genre = text::strip(input.genre);
  prefs.locked_world_preset = text::strip(input.world_preset);
  prefs.locked_story_structure = text::strip(input.story_structure);
  prefs.locked_pacing_control = text::strip(input.pacing_control);
  prefs.locked_writing_style = text::strip(input.writing_style);
  prefs.locked_special_requirements = text::strip(input.special_requirements);

  {
    // The lock spans the existence check and the save, so two requests creating the same id cannot
    // both find it free. It ends with this block, before the variables are synced.
    auto lock = lock_novel_writes(input.novel_id);
    if (novels_.exists(novel.novel_id))
      throw ManuscriptConflictError(domain::already_exists_message("Novel", input.novel_id));
    novels_.save(novel);
    // A save that has returned may still be waiting to be applied, so the second check runs after
    // the barrier and turns a lost write into an error instead of a false success.
    wait_for_writes();
    if (!novels_.exists(novel.novel_id))
      throw WriteNotStoredError("作品 " + input.novel_id + " 未能保存，请稍后重试");
  }
  sync_novel_variables(novel, support_.hooks.variable_hub);
  return NovelDTO::from_domain(novel);
}

// A blank or unknown id gives nullopt. find applies the explicit stage, hydrate loads the
// chapters, and dto_of then moves their texts into the answer.
std::optional<NovelDTO> NovelService::get_novel(const std::string& novel_id) {
  auto novel = find(novel_id);
  if (!novel) return std::nullopt;
  hydrate(*novel);
  NovelDTO dto = dto_of(std::move(*novel));
  dto.has_bible = has_bible(novel_id);
  dto.has_outline = has_outline(novel_id);
  return dto;
}

bool NovelService::has_novel(const std::string& novel_id) {
  // Asks the repository directly, since existence needs no stage lookup.
  return !text::is_blank(novel_id) && novels_.get_by_id(domain::NovelId(novel_id)).has_value();
}

// `complete` is set to false when the chapters could not be read and is otherwise left alone, so
// the caller must start it at true.
std::optional<std::string> NovelService::get_novel_text(const std::string& novel_id,
                                                        bool* complete) {
  // Opened before the first query, so that the novel, its flags and its chapters are all read
  // within it.
  SnapshotScope snapshot(support_.read_snapshot);
  const auto novel = find(novel_id);
  if (!novel) return std::nullopt;
  return record_text(record_fields(*novel), novel->novel_id, 0, complete);
}

NovelDTO NovelService::dto_of(domain::Novel&& novel) {
  // Taken before the novel is handed over, so that nothing is read from it afterwards.
  const domain::NovelStage current_stage = novel.current_stage;
  NovelDTO dto = NovelDTO::from_domain(std::move(novel));
  settle_finished_stage(dto, current_stage);
  return dto;
}

// Shows a completed novel as "reviewing" while fewer chapters are accepted than planned: with a
// target of 100, 97 accepted gives "reviewing" and 100 keeps "completed". A novel in another stage
// or without a positive target is left alone and costs no query.
void NovelService::settle_finished_stage(NovelDTO& dto, domain::NovelStage current_stage) {
  if (current_stage != domain::NovelStage::kCompleted || dto.stage != "completed" ||
      dto.target_chapters <= 0)
    return;
  try {
    // If the figures cannot be read, the stage stays "completed" and the answer still goes out.
    if (chapters_.word_figures(domain::NovelId(dto.id)).accepted < dto.target_chapters)
      dto.stage = "reviewing";
  } catch (const std::exception& e) {
    VLOG_WARN(novel_service_log(), "Chapter figures unreadable for the stage of novel {}: {}",
              dto.id, e.what());
  }
}

// The fields around the chapter list only: record writers take chapters and their word total from
// the store, not from this DTO.
NovelDTO NovelService::record_fields(const domain::Novel& novel) {
  NovelDTO fields = NovelDTO::from_domain(novel);
  settle_finished_stage(fields, novel.current_stage);
  fields.has_bible = has_bible(novel.novel_id.value());
  fields.has_outline = has_outline(novel.novel_id.value());
  return fields;
}

// Returns false before anything is written when the novel does not exist, so the caller can still
// give a different answer.
bool NovelService::write_novel_text(const std::string& novel_id,
                                    const std::function<void(std::string_view)>& write,
                                    std::size_t batch) {
  SnapshotScope snapshot(support_.read_snapshot);
  const auto novel = find(novel_id);
  if (!novel) return false;
  const NovelDTO fields = record_fields(*novel);
  // No size hint is needed, as the buffer is emptied at each batch.
  NovelRecordText text(fields, 0);
  std::size_t size = 0;
  text.hand_out(
      [&](std::string_view piece) {
        // The whole record never sits in one string, so its size is summed piece by piece for the
        // hint remembered below.
        size += piece.size();
        write(piece);
      },
      batch);
  try {
    chapters_.visit_listing(novel->novel_id,
                            [&](const domain::ChapterListing& chapter) { text.add(chapter); });
  } catch (const std::exception& e) {
    // Chapters already sent cannot be taken back, so the error goes up to the caller. An exception
    // from `write` itself also ends here, because the hand-out is recorded before the sink runs.
    if (text.handed_out_any()) throw;
    // As get_novel_text, while nothing has gone out yet.
    VLOG_WARN(novel_service_log(), "Chapter hydration failed for novel {}: {}", novel_id, e.what());
    // Chapters and words go together, which leaves an empty list and a total of 0 rather than part
    // of a book.
    text.drop_chapters();
  }
  // Read first, because finish consumes the writer.
  const std::int64_t words = text.words();
  const std::string last = std::move(text).finish(words);
  // For a book that never filled a batch this is the whole record; otherwise it is what remained
  // after the last hand-out.
  write(last);
  remember_record_size(fields.id, size + last.size());
  return true;
}

std::size_t NovelService::count_chapters(const std::string& novel_id) {
  // domain::NovelId does not accept a blank id, so blank is answered here before one is built.
  return text::is_blank(novel_id) ? 0 : chapters_.count_by_novel(domain::NovelId(novel_id));
}

void NovelService::check_chapters_readable(const std::string& novel_id) {
  if (text::is_blank(novel_id)) return;
  // Asks for at most one chapter from the lowest number on and discards it; what matters is the
  // exception a failing store raises.
  static_cast<void>(
      chapters_.list_after_number(domain::NovelId(novel_id), std::numeric_limits<int>::min(), 1));
}

// Writes the chapters as a JSON array, holding one window of them at a time. Store errors are not
// caught here, so they can reach the caller after earlier windows were written. `window` must be
// at least 1, because a window of 0 never satisfies the test that ends the loop.
void NovelService::write_chapter_list(const std::string& novel_id,
                                      const std::function<void(std::string_view)>& write,
                                      std::size_t window) {
  SnapshotScope snapshot(support_.read_snapshot);
  std::string piece = "[";
  if (!text::is_blank(novel_id)) {
    const domain::NovelId id(novel_id);
    bool first = true;
    int after = std::numeric_limits<int>::min();
    while (true) {
      const auto chapters = chapters_.list_after_number(id, after, window);
      for (const auto& chapter : chapters) {
        // `first` lives across windows, so a later piece begins with the comma that joins it to
        // the one before.
        if (!first) piece += ',';
        first = false;
        json_text::append_compact(piece, ChapterDTO::from_domain(chapter).to_json());
        // The next window starts after this number, so paging relies on chapters arriving in
        // ascending order and on no two sharing a number.
        after = chapter.number;
      }
      // A short window is the last: 250 chapters in windows of 100 come as 100, 100 and 50, while
      // 200 need a third, empty read.
      if (chapters.size() < window) break;
      write(piece);
      piece.clear();
    }
  }
  piece += ']';
  // A blank id or a novel without chapters reaches this with just "[]".
  write(piece);
}

std::optional<std::string> NovelService::get_novel_summary_text(const std::string& novel_id,
                                                                bool* complete) {
  SnapshotScope snapshot(support_.read_snapshot);
  const auto novel = find(novel_id);
  if (!novel) return std::nullopt;
  const NovelDTO fields = record_fields(*novel);
  // The record has no "chapters" member, but the chapters added below still feed the word total.
  NovelRecordText text(fields, 0, NovelRecordText::ChapterText::kNoList);
  try {
    // Headings carry the stored word counts, so each is passed on as a listing with empty content
    // and no chapter text is loaded.
    chapters_.visit_headings(novel->novel_id, [&](const domain::ChapterHeading& chapter) {
      text.add(
          domain::ChapterListing{chapter.id, chapter.number, chapter.title, {}, chapter.words});
    });
  } catch (const std::exception& e) {
    // As get_novel_text: a book whose chapters cannot be read is answered without them.
    VLOG_WARN(novel_service_log(), "Chapter hydration failed for novel {}: {}", novel_id, e.what());
    text.drop_chapters();
    if (complete != nullptr) *complete = false;
  }
  const std::int64_t words = text.words();
  // The size is not remembered: this short text would give the novel's full record far too small a
  // reserve.
  return std::move(text).finish(words);
}

// Lists the chapters without their text. There is no fallback: a store error reaches the caller
// instead of becoming a shorter list.
std::string NovelService::chapter_headings_text(const std::string& novel_id) {
  std::string list = "[";
  if (!text::is_blank(novel_id)) {
    bool first = true;
    chapters_.visit_headings(domain::NovelId(novel_id), [&](const domain::ChapterHeading& chapter) {
      if (!first) list += ',';
      first = false;
      nlohmann::ordered_json row;
      row["id"] = chapter.id;
      row["novel_id"] = novel_id;
      row["number"] = chapter.number;
      row["title"] = chapter.title;
      row["word_count"] = chapter.words;
      row["status"] = chapter.status;
      // Derived from the word count, so a chapter counted as 0 words is reported as having no
      // content.
      row["has_content"] = chapter.words > 0;
      json_text::append_compact(list, row);
    });
  }
  list += ']';
  return list;
}

// Shares the contract of get_novel_text: `complete` may be null, and is only ever set to false.
std::string NovelService::record_text(const NovelDTO& fields, const domain::NovelId& novel_id,
                                      std::size_t growth, bool* complete) {
  // A long book's record is megabytes: reserved once, at the size its last
  // record had and what was added since, it is never copied to grow.
  NovelRecordText text(fields, record_reserve(fields.id, growth));
  try {
    chapters_.visit_listing(novel_id,
                            [&](const domain::ChapterListing& chapter) { text.add(chapter); });
  } catch (const std::exception& e) {
    // As hydrate: a book whose chapters cannot be read is answered without them.
    VLOG_WARN(novel_service_log(), "Chapter hydration failed for novel {}: {}", novel_id.value(),
              e.what());
    // A failure can come after some chapters were added; dropping them keeps a partial list and a
    // partial total out of the answer.
    text.drop_chapters();
    if (complete != nullptr) *complete = false;
  }
  const std::int64_t words = text.words();
  std::string answer = std::move(text).finish(words);
  remember_record_size(fields.id, answer.size());
  return answer;
}

// Gathers what both book lists need besides chapters. Callers open the snapshot first, so that
// these reads and their own chapter read fall within it.
NovelService::Shelf NovelService::read_shelf() {
  Shelf shelf;
  shelf.novels = novels_.list_all();
  std::map<std::string, domain::NovelStage> stages;
  if (support_.stage_store != nullptr && !shelf.novels.empty())
    stages = support_.stage_store->list_all();
  // A fixed number of queries whatever the number of books: stages, bible
  // and outline flags (and the callers' chapters) are read for all at once.
  std::vector<std::string> id_texts;
  shelf.ids.reserve(shelf.novels.size());
  id_texts.reserve(shelf.novels.size());
  for (auto& novel : shelf.novels) {
    // The same override as in find, done from one map; a novel without an entry keeps the stage of
    // its row.
    if (auto it = stages.find(novel.novel_id.value()); it != stages.end()) novel.stage = it->second;
    shelf.ids.push_back(novel.novel_id);
    id_texts.push_back(novel.novel_id.value());
  }
  shelf.with_bible = novels_with_bible(id_texts);
  shelf.with_outline = novels_with_outline(id_texts);
  return shelf;
}

std::vector<NovelDTO> NovelService::list_novels() {
  SnapshotScope snapshot(support_.read_snapshot);
  Shelf shelf = read_shelf();
  std::map<std::string, std::vector<domain::Chapter>> chapters;
  try {
    // If this throws, the map stays empty and the books are listed with no chapters.
    if (!shelf.ids.empty()) chapters = chapters_.list_by_novels(shelf.ids);
  } catch (const std::exception& e) {
    VLOG_WARN(novel_service_log(), "Chapter hydration failed for the book list: {}", e.what());
  }
  std::vector<NovelDTO> answer;
  answer.reserve(shelf.novels.size());
  for (auto& novel : shelf.novels) {
    // A book without chapters may have no entry in the map, so a miss is normal here.
    if (auto it = chapters.find(novel.novel_id.value()); it != chapters.end())
      novel.chapters = std::move(it->second);
    // The novel is given up at this point, so the flags below are looked up by the id in the DTO.
    NovelDTO dto = dto_of(std::move(novel));
    dto.has_bible = shelf.with_bible.count(dto.id) > 0;
    dto.has_outline = shelf.with_outline.count(dto.id) > 0;
    answer.push_back(std::move(dto));
  }
  return answer;
}

// Builds the whole list as text without loading it into DTO chapters. The fields must all be in
// place before the first record writer is made, since each writer keeps a reference to its DTO.
std::string NovelService::list_novels_text() {
  SnapshotScope snapshot(support_.read_snapshot);
  Shelf shelf = read_shelf();
  std::vector<NovelDTO> fields;
  fields.reserve(shelf.novels.size());
  for (const auto& novel : shelf.novels) {
    NovelDTO dto = NovelDTO::from_domain(novel);
    settle_finished_stage(dto, novel.current_stage);
    dto.has_bible = shelf.with_bible.count(dto.id) > 0;
    dto.has_outline = shelf.with_outline.count(dto.id) > 0;
    fields.push_back(std::move(dto));
  }
  // One record writer per book, in the list's order; every book's chapters
  // come in one read, each written into its book's record as it comes.
  std::vector<NovelRecordText> records;
  // Reserving the full count is required, not just faster: by_id points into this vector, and a
  // reallocation would leave those pointers dangling.
  records.reserve(fields.size());
  std::unordered_map<std::string_view, NovelRecordText*> by_id;
  for (const auto& dto : fields) {
    // The list carries no chapter text: a book's row is a few hundred bytes
    // per chapter, not the size of its full record.
    records.emplace_back(dto, 0, NovelRecordText::ChapterText::kLeftOut);
    // The key is a view of the id inside `fields`, which must therefore stay unchanged while the
    // map is in use.
    by_id.emplace(dto.id, &records.back());
  }
  try {
    chapters_.visit_listings(shelf.ids,
                             [&](std::string_view novel_id, const domain::ChapterListing& chapter) {
                               // Chapters of a novel that is not on the shelf are skipped.
                               if (auto it = by_id.find(novel_id); it != by_id.end())
                                 it->second->add(chapter);
                             });
  } catch (const std::exception& e) {
    // As list_novels: books whose chapters cannot be read are listed without them.
    VLOG_WARN(novel_service_log(), "Chapter hydration failed for the book list: {}", e.what());
    // One read serves all books, so a failure midway clears every record, including books already
    // read in full. No book then shows a partial count.
    for (auto& record : records) record.drop_chapters();
  }
  std::vector<std::string> texts;
  texts.reserve(records.size());
  // Two brackets plus a comma per book, one more than needed: three records of 500 bytes reserve
  // 1505 and use 1504.
  std::size_t size = 2 + records.size();
  for (auto& record : records) {
    const std::int64_t words = record.words();
    texts.push_back(std::move(record).finish(words));
    size += texts.back().size();
  }
  std::string list = vellumor::memory::take_large_buffer(size);
  list.push_back('[');
  for (auto& text : texts) {
    // A length above 1 means a record already follows the opening bracket.
    if (list.size() > 1) list.push_back(',');
    list += text;
    // Each record's buffer is given back as soon as it is copied, so the memory of all the records
    // is not held until the end.
    vellumor::memory::give_back_large_buffer(std::move(text));
  }
  list.push_back(']');
  return list;
}

// Does not look the novel up first, so an unknown id raises no EntityNotFoundError here, and a
// blank one does nothing.
void NovelService::delete_novel(const std::string& novel_id) {
  if (text::is_blank(novel_id)) return;
  auto lock = lock_novel_writes(novel_id);
  novels_.delete_(domain::NovelId(novel_id));
  // Waiting under the lock keeps the next writer of this novel from starting before the deletion
  // is through.
  wait_for_writes();
}

NovelDTO NovelService::update_novel(const std::string& novel_id, const NovelUpdate& update) {
  // The lambda bounds the lock to reading, changing and storing. The sync and the chapter load
  // after it work on the returned copy and do not hold up other writers.
  domain::Novel novel = [&] {
    auto lock = lock_novel_writes(novel_id);
    domain::Novel current = require(novel_id);
    // Holds only the fields the update names, so the patch does not write back values read a
    // moment ago. Each assignment sets the novel in memory and the patch to the same value.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    if (update.title) fields["title"] = current.title = *update.title;
    if (update.author) fields["author"] = current.author = *update.author;
    if (update.target_chapters)
      fields["target_chapters"] = current.target_chapters = *update.target_chapters;
    if (update.premise) fields["premise"] = current.premise = *update.premise;
    if (update.target_words_per_chapter) {
      // The clamped number goes into both, so the answer shows what was stored rather than what
      // was asked for.
      fields["target_words_per_chapter"] = current.target_words_per_chapter =
          clamp_chapter_target_words(*update.target_words_per_chapter);
    }
    if (update.generation_prefs) {
      // The patch is merged over the stored preferences and the merged whole is saved, since the
      // column holds one JSON text.
      current.generation_prefs = domain::GenerationPreferences::merge_patch(
          current.generation_prefs, *update.generation_prefs);
      fields["generation_prefs_json"] =
          json_text::dump_unescaped(current.generation_prefs.to_dict());
    }
    // An update naming nothing writes nothing, but still answers with the current novel.
    if (!fields.empty()) {
      novels_.patch(current.novel_id, fields);
      wait_for_writes();
    }
    return current;
  }();
  sync_novel_variables(novel, support_.hooks.variable_hub);
  hydrate(novel);
  return dto_of(std::move(novel));
}

NovelDTO NovelService::update_novel_stage(const std::string& novel_id, const std::string& stage) {
  auto lock = lock_novel_writes(novel_id);
  domain::Novel novel = require(novel_id);
  // Parsed after the lookup, so an unknown novel is reported before a bad stage text, and before
  // anything is stored.
  const domain::NovelStage parsed = domain::novel_stage_from_text(stage);
  // Reads manage without a stage store, but a change needs one: there is nowhere else here to keep
  // the explicit stage.
  if (support_.stage_store == nullptr) throw std::logic_error("no store for the explicit stage");
  support_.stage_store->set(novel_id, parsed);
  wait_for_writes();
  // Released once the write is through, because loading a long book's chapters needs no lock.
  lock.unlock();
  // The novel was read before the change, so the new stage is set by hand instead of reading it
  // again.
  novel.stage = parsed;
  hydrate(novel);
  return dto_of(std::move(novel));
}

NovelDTO NovelService::update_auto_approve_mode(const std::string& novel_id,
                                                bool auto_approve_mode) {
  auto lock = lock_novel_writes(novel_id);
  domain::Novel novel = require(novel_id);
  // Patches this one field, leaving the rest of the row as other writers set it.
  novels_.patch(novel.novel_id, nlohmann::ordered_json{{"auto_approve_mode", auto_approve_mode}});
  wait_for_writes();
  lock.unlock();
  novel.auto_approve_mode = auto_approve_mode;
  hydrate(novel);
  return dto_of(std::move(novel));
}

// Throws EntityNotFoundError for an unknown or blank id, unlike the reads that return nullopt.
BookStatistics NovelService::get_novel_statistics(const std::string& novel_id) {
  const domain::Novel novel = require(novel_id);
  BookStatistics stats;
  stats.slug = novel_id;
  stats.title = novel.title;
  // The counts each row keeps: a long book's statistics read no text.
  const domain::ChapterWordFigures figures = chapters_.word_figures(novel.novel_id);
  stats.total_chapters = figures.chapters;
  // Done are the chapters accepted (by the author or the autopilot's audit),
  // as the tree tags them 已收稿: a draft with text is not done.
  stats.completed_chapters = figures.accepted;
  // Divided by the written chapters only: 90,000 words in 30 written chapters out of 50 average
  // 3,000, not 1,800. With none written the division is skipped.
  stats.total_words = figures.words;
  // Outlined chapters without text are no part of what a chapter averages.
  if (figures.written > 0) stats.avg_chapter_words = stats.total_words / figures.written;
  stats.planned_chapters = planned_chapter_count(novel.target_chapters, stats.total_chapters);
  stats.completion_rate = completion_over_plan(stats.completed_chapters, stats.planned_chapters);
  // This is the domain stage as find returns it, without the public_stage mapping or the
  // "reviewing" adjustment that the DTOs get.
  stats.stage = std::string(domain::to_text(novel.stage));
  stats.last_updated = timestamps::iso_utc_with_offset();
  return stats;
}

// Looks a novel up with its explicit stage applied. If the stage store has none for it, the stage
// of the row stands.
std::optional<domain::Novel> NovelService::find(const std::string& novel_id) {
  if (text::is_blank(novel_id)) return std::nullopt;
  auto novel = novels_.get_by_id(domain::NovelId(novel_id));
  if (novel && support_.stage_store != nullptr) {
    if (auto stage = support_.stage_store->find(novel_id)) novel->stage = *stage;
  }
  return novel;
}

// For callers that cannot go on without the novel: a blank id and an unknown one both end in the
// same exception.
domain::Novel NovelService::require(const std::string& novel_id) {
  auto novel = find(novel_id);
  if (!novel) throw domain::EntityNotFoundError("Novel", novel_id);
  return std::move(*novel);
}

void NovelService::hydrate(domain::Novel& novel) {
  try {
    // Assigned only once the whole list has been read, so a failure leaves the novel's chapters as
    // they were.
    novel.chapters = chapters_.list_by_novel(novel.novel_id);
  } catch (const std::exception& e) {
    VLOG_WARN(novel_service_log(), "Chapter hydration failed for novel {}: {}",
              novel.novel_id.value(), e.what());
  }
}

// The hook, when set, has the last word, even if it says no; the row check is asked only without
// it. A failing lookup counts as no bible, so it cannot break the answer.
bool NovelService::has_bible(const std::string& novel_id) {
  try {
    if (support_.hooks.bible_lookup) return support_.hooks.bible_lookup->has_bible(novel_id);
    if (support_.bible_row_exists) return support_.bible_row_exists(novel_id);
  } catch (const std::exception& e) {
    VLOG_DEBUG(novel_service_log(), "Bible lookup failed for novel {}: {}", novel_id, e.what());
  }
  return false;
}

bool NovelService::has_outline(const std::string& novel_id) {
  if (story_nodes_ == nullptr) return false;
  try {
    // A novel has an outline once its structure holds an act node.
    return story_nodes_->has_node_type(novel_id, domain::NodeType::kAct);
  } catch (const std::exception& e) {
    VLOG_DEBUG(novel_service_log(), "Structure lookup failed for novel {}: {}", novel_id, e.what());
  }
  return false;
}

std::set<std::string> NovelService::novels_with_bible(const std::vector<std::string>& novel_ids) {
  if (novel_ids.empty()) return {};
  try {
    if (support_.hooks.bible_lookup)
      return support_.hooks.bible_lookup->novels_with_bible(novel_ids);
    // This call takes no ids, so the set may name novels outside the list; callers only test their
    // own ids against it.
    if (support_.novels_with_bible_rows) return support_.novels_with_bible_rows();
  } catch (const std::exception& e) {
    VLOG_DEBUG(novel_service_log(), "Bible lookup failed for the book list: {}", e.what());
    // Returning here keeps a failed bulk lookup from being repeated once per novel by the loop
    // below.
    return {};
  }
  // Reached only when neither bulk lookup is set, at the cost of one lookup per novel.
  std::set<std::string> found;
  for (const auto& novel_id : novel_ids) {
    if (has_bible(novel_id)) found.insert(novel_id);
  }
  return found;
}

// The bulk form of has_outline, with the same rule: no structure store or a failed lookup means no
// outlines.
std::set<std::string> NovelService::novels_with_outline(const std::vector<std::string>& novel_ids) {
  if (story_nodes_ == nullptr || novel_ids.empty()) return {};
  try {
    return story_nodes_->novels_with_node_type(novel_ids, domain::NodeType::kAct);
  } catch (const std::exception& e) {
    VLOG_DEBUG(novel_service_log(), "Structure lookup failed for the book list: {}", e.what());
  }
  return {};
}

void NovelService::wait_for_writes() {
  // Without a barrier, a write counts as done when the store call returns.
  if (support_.write_barrier != nullptr) support_.write_barrier->wait();
}

}  // namespace vellumor::application
