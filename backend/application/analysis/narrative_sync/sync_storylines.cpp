/*
 * Turns a chapter's extracted storyline items into stored storyline rows. The recording, milestone
 * and range steps each filter the items, load the novel's storylines afresh, change the loaded
 * copies and pass rows to the step's writer. They share nothing in memory, so a step sees an
 * earlier step's changes only through the store, which is why the queued writer waits for its rows
 * to be confirmed. Opening a new book's main line is a separate entry that works from the chapter
 * summary instead of items.
 */
#include "application/analysis/narrative_sync/sync_storylines.h"

#include <map>

#include "application/analysis/narrative_sync/storyline_matching.h"
#include "application/analysis/narrative_sync/sync_log.h"
#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"

namespace vellumor::application::narrative {

namespace {

constexpr std::chrono::milliseconds kStorylineWriteWait{30000};

// Plain substring search in which one hit is enough: "支线落幕" reports an end through its last two
// characters.
bool reports_end(const std::string& description) {
  for (const char* word : {"结束", "完成", "解决", "落幕"}) {
    if (description.find(word) != std::string::npos) return true;
  }
  return false;
}

// Maps with a non-empty trimmed description.
std::vector<const Json*> progress_items(const Json& items) {
  // The pointers refer into `items` and hold only while that array lives unchanged. A value that
  // is no array gives an empty list, on which each step returns before loading anything.
  std::vector<const Json*> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (item.is_object() && !item_text(item, "description").empty()) out.push_back(&item);
  }
  return out;
}

}  // namespace

// Enums are written as text. Of the milestones only the current index goes into the row, so a
// change to a milestone itself would not travel with it.
Json storyline_progress_row(const domain::Storyline& s) {
  return Json{{"id", s.id()},
              {"storyline_type", domain::to_text(s.storyline_type)},
              {"status", domain::to_text(s.status)},
              {"name", s.name},
              {"description", s.description},
              {"estimated_chapter_start", s.estimated_chapter_start},
              {"estimated_chapter_end", s.estimated_chapter_end},
              {"current_milestone_index", s.current_milestone_index},
              {"last_active_chapter", s.last_active_chapter},
              {"progress_summary", s.progress_summary},
              {"role", domain::to_text(s.role)},
              {"chapter_weight", s.chapter_weight}};
}

void QueuedStorylineWriter::write(const std::string& novel_id, const std::vector<Json>& rows) {
  if (rows.empty()) return;
  nlohmann::json payload = {{"novel_id", novel_id}, {"storylines", nlohmann::json::array()}};
  // Rows are ordered_json and the payload is plain json, so each row is converted by dumping and
  // parsing it. dump throws on text that is not valid UTF-8, which fails the whole write before
  // any row is merged or queued.
  for (const Json& row : rows) payload["storylines"].push_back(nlohmann::json::parse(row.dump()));
  if (db_.is_direct_mode()) {
    persistence::merge_storyline_rows(db_, payload);
    return;
  }
  auto& queue = persistence::get_persistence_queue();
  if (!queue.get_queue()) {
    VLOG_WARN(narrative_sync_log(), "持久化队列不可用，降级直接写入故事线: {}",
              "本进程没有持久化队列");
    persistence::merge_storyline_rows(db_, payload);
    return;
  }
  const auto result =
      queue.push_and_wait("update_storylines", std::move(payload), kStorylineWriteWait);
  // A failed result becomes an exception, so a caller never goes on as if the rows were stored;
  // the steps below catch and log it.
  if (!result.ok) throw std::runtime_error("故事线写入未确认: " + result.error);
  // The payload was moved into the queue above, so the count is taken from `rows`.
  VLOG_DEBUG(narrative_sync_log(), "故事线已推送持久化队列 novel={} count={}", novel_id,
             rows.size());
}

// Each item is matched to a loaded storyline or opens a new one, then updates its progress; the
// touched storylines are written together at the end. One try covers the whole loop, so a failure
// midway keeps the new storylines already written but drops the progress gathered for the final
// write.
void record_storyline_progress(const StorylineStep& step) {
  const auto items = progress_items(step.items);
  if (items.empty()) return;
  try {
    auto storylines = step.storylines.get_by_novel_id(domain::NovelId(step.novel_id));
    // Indexes rather than pointers, because push_back below may move the storylines to new memory.
    std::vector<std::size_t> touched;
    StorylineMatcher matcher(storylines, step.profile);
    for (const Json* item : items) {
      const std::string description = item_text(*item, "description");
      const std::string label_type = item_text(*item, "type");
      const std::string arc_label = storyline_arc_label(*item);
      auto index = matcher.match(label_type, arc_label, description);
      if (!index) {
        storylines.push_back(make_storyline_from_progress_item(step.novel_id, step.chapter_number,
                                                               label_type, arc_label, description));
        storylines.back().keep_within_book(step.last_chapter);
        index = storylines.size() - 1;
        // Stored at once, so a later item of this chapter matching it updates a stored row.
        step.writer.write(step.novel_id, {storyline_progress_row(storylines.back())});
        VLOG_INFO(narrative_sync_log(), "故事线自动建档 novel={} ch={} name={} type={}",
                  step.novel_id, step.chapter_number, storylines.back().name,
                  domain::to_text(storylines.back().storyline_type));
      }
      // Runs for a new storyline as well, so its row is written twice: once when created and once
      // with this progress.
      storylines[*index].update_progress(step.chapter_number, description);
      // Several items may match one storyline. Listing it once gives a single row holding all
      // their updates: matches 0, 2, 0 leave {0, 2}.
      if (std::find(touched.begin(), touched.end(), *index) == touched.end())
        touched.push_back(*index);
    }
    std::vector<Json> rows;
    for (std::size_t index : touched) {
      rows.push_back(storyline_progress_row(storylines[index]));
      VLOG_DEBUG(narrative_sync_log(), "故事线进展已更新 novel={} ch={} name={}", step.novel_id,
                 step.chapter_number, storylines[index].name);
    }
    step.writer.write(step.novel_id, rows);
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "故事线进展落库失败 novel={} ch={}: {}", step.novel_id,
              step.chapter_number, failure.what());
  }
}

// Takes the first storyline whose name or type text contains the item's type, without
// StorylineMatcher, and raises its milestone index by at most one per item. A later item for the
// same storyline sees the index already raised.
void advance_storyline_milestones(const StorylineStep& step) {
  const auto items = progress_items(step.items);
  if (items.empty()) return;
  try {
    auto storylines = step.storylines.get_by_novel_id(domain::NovelId(step.novel_id));
    for (const Json* item : items) {
      const std::string type = item_text(*item, "type");
      domain::Storyline* storyline = nullptr;
      for (auto& candidate : storylines) {
        if (candidate.name.find(type) != std::string::npos ||
            std::string(domain::to_text(candidate.storyline_type)).find(type) !=
                std::string::npos) {
          storyline = &candidate;
          break;
        }
      }
      if (storyline == nullptr || storyline->milestones.empty()) continue;
      const auto milestone = storyline->get_current_milestone();
      if (!milestone) continue;
      if (step.chapter_number < milestone->target_chapter_start() ||
          step.chapter_number > milestone->target_chapter_end()) {
        continue;
      }
      const std::string wanted = text::to_lower(item_text(*item, "description"));
      // The window check above has passed, so this holds only in the window's last chapter, where
      // the milestone counts as reached whatever the item says. For a window 10..15, chapter 15
      // advances at once while chapter 12 still needs a word match.
      bool reached = step.chapter_number >= milestone->target_chapter_end();
      const auto words = text::split_whitespace(text::to_lower(milestone->description()));
      // One of the first three words found in the item's description is enough. Words are split at
      // whitespace, so a milestone description written without spaces is a single word and has to
      // appear whole.
      for (std::size_t i = 0; i < words.size() && i < 3 && !reached; ++i) {
        reached = wanted.find(words[i]) != std::string::npos;
      }
      if (!reached) continue;
      const int before = storyline->current_milestone_index;
      storyline->current_milestone_index = before + 1;
      step.writer.write(step.novel_id, {storyline_progress_row(*storyline)});
      VLOG_INFO(narrative_sync_log(), "自动推进里程碑 novel={} storyline={} milestone={}->{} ch={}",
                step.novel_id, storyline->name, before, before + 1, step.chapter_number);
    }
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "自动推进里程碑失败 novel={} ch={}: {}", step.novel_id,
              step.chapter_number, failure.what());
  }
}

// Unlike the recording step, an item that matches no storyline is skipped, not turned into a new
// one. Each change is written as it is made, so a later failure leaves the earlier ones stored.
void adjust_storyline_ranges(const StorylineStep& step) {
  const auto items = progress_items(step.items);
  if (items.empty()) return;
  try {
    auto storylines = step.storylines.get_by_novel_id(domain::NovelId(step.novel_id));
    StorylineMatcher matcher(storylines, step.profile);
    for (const Json* item : items) {
      const std::string description = item_text(*item, "description");
      const auto index =
          matcher.match(item_text(*item, "type"), storyline_arc_label(*item), description);
      if (!index) continue;
      domain::Storyline& storyline = storylines[*index];
      // Closing only ever raises the end: with an end of 20, chapter 18 leaves it at 20 and
      // chapter 23 sets it to 23. A storyline already completed is not closed again but goes on to
      // the test below.
      if (reports_end(description) && storyline.status != domain::StorylineStatus::kCompleted) {
        if (step.chapter_number > storyline.estimated_chapter_end)
          storyline.estimated_chapter_end = step.chapter_number;
        storyline.status = domain::StorylineStatus::kCompleted;
        step.writer.write(step.novel_id, {storyline_progress_row(storyline)});
        VLOG_INFO(narrative_sync_log(), "自动结束故事线 novel={} storyline={} end_ch={}",
                  step.novel_id, storyline.name, storyline.estimated_chapter_end);
      } else if (step.chapter_number > storyline.estimated_chapter_end) {
        // Reaching past the estimate leaves five more chapters of room: an end of 20 met in
        // chapter 21 becomes 26, and the next call brings it back to 24 if the book ends there.
        storyline.estimated_chapter_end = step.chapter_number + 5;
        storyline.keep_within_book(step.last_chapter);
        step.writer.write(step.novel_id, {storyline_progress_row(storyline)});
        VLOG_INFO(narrative_sync_log(), "自动延长故事线 novel={} storyline={} new_end={}",
                  step.novel_id, storyline.name, storyline.estimated_chapter_end);
      }
    }
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "自动调整故事线范围失败 novel={} ch={}: {}", step.novel_id,
              step.chapter_number, failure.what());
  }
}

// Checks only that the novel has no storyline of any kind; that this is the first chapter and that
// it brought no progress items is for the caller to ensure.
void init_first_chapter_main_line(const std::string& novel_id, int chapter_number,
                                  const std::string& summary,
                                  domain::StorylineRepository& storylines, StorylineWriter& writer,
                                  int last_chapter) {
  try {
    if (!storylines.get_by_novel_id(domain::NovelId(novel_id)).empty()) {
      VLOG_INFO(narrative_sync_log(), "首章已有故事线，跳过初始化 novel={}", novel_id);
      return;
    }
    domain::Storyline main_line(ids::uuid4(), domain::NovelId(novel_id),
                                domain::StorylineType::kMainPlot, domain::StorylineStatus::kActive,
                                1, chapter_number + 20);
    main_line.role = domain::StorylineRole::kMain;
    main_line.name = "主线";
    // An empty summary gets a fixed description, while progress_summary below stays empty.
    main_line.description = summary.empty() ? "小说主线剧情" : summary;
    main_line.progress_summary = summary;
    main_line.keep_within_book(last_chapter);
    writer.write(novel_id, {storyline_progress_row(main_line)});
    VLOG_INFO(narrative_sync_log(), "首章自动初始化主线 novel={} desc={}", novel_id,
              head_chars(main_line.description, 50));
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "首章故事线初始化失败 novel={}: {}", novel_id, failure.what());
  }
}

}  // namespace vellumor::application::narrative
