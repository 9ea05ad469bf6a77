// Appending a chapter and hanging it into the story structure tree.

#include <fmt/format.h>

#include <algorithm>

#include "application/novels/manuscript_errors.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/novels/novel_write_lock.h"
#include "common/text/whole_message.h"
#include "common/text/word_count.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/novel/novel.h"
#include "domain/novel/novel_repository.h"
#include "domain/shared/errors.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

auto& novel_service_chapters_log() {
  static auto logger = logging::get_logger("application.novels");
  return logger;
}

}  // namespace

NovelDTO NovelService::add_chapter(const std::string& novel_id, const std::string& chapter_id,
                                   int number, const std::string& title,
                                   const std::string& content) {
  domain::Novel answer = append_chapter(novel_id, chapter_id, number, title, content);
  hydrate(answer);
  return NovelDTO::from_domain(std::move(answer));
}

std::string NovelService::add_chapter_text(const std::string& novel_id,
                                           const std::string& chapter_id, int number,
                                           const std::string& title, const std::string& content) {
  const domain::Novel answer = append_chapter(novel_id, chapter_id, number, title, content);
  // The new chapter's row: its texts, their escapes and the row's keys.
  const std::size_t growth =
      chapter_id.size() + title.size() + content.size() + content.size() / 16 + 256;
  return record_text(NovelDTO::from_domain(answer), answer.novel_id, growth);
}

domain::Novel NovelService::append_chapter(const std::string& novel_id,
                                           const std::string& chapter_id, int number,
                                           const std::string& title, const std::string& content) {
  auto lock = lock_novel_writes(novel_id);
  auto novel = find(novel_id);
  if (!novel)
    throw ChapterAppendRefused(vellumor::text::error_text(domain::NovelNotFoundError(novel_id)));
  const domain::ChapterId id(chapter_id);
  const auto existing = chapters_.get_by_id(id);
  // A client that got no answer, or was told the writer had not confirmed
  // the chapter in time, sends the same create again; when the chapter was
  // stored after all it stands as asked, and the retry is answered as the
  // first create would have been, instead of with a number the book has
  // passed.
  const bool sent_again = existing && existing->novel_id == novel->novel_id &&
                          existing->number == number && existing->title == title &&
                          existing->content() == content;
  if (!sent_again) {
    const int expected_number = static_cast<int>(chapters_.count_by_novel(novel->novel_id)) + 1;
    if (number != expected_number) {
      throw ChapterNumberRefused(domain::chapter_number_gap_message(expected_number, number));
    }
    // The store's save updates a row with the same id, which would replace
    // the prose of a chapter of this or another book.
    if (existing)
      throw ManuscriptConflictError(domain::already_exists_message("Chapter", chapter_id));

    chapters_.save(domain::Chapter(chapter_id, novel->novel_id, number, title, content));
    wait_for_writes();
    const auto stored = chapters_.get_by_id(id);
    if (!stored || stored->novel_id != novel->novel_id || stored->number != number) {
      // The write was waited for: only a row of another id under this number
      // (another process stored it first) makes the refusal a conflict.
      const auto holder = chapters_.find_by_number(novel->novel_id, number);
      if (holder && holder->id() != chapter_id)
        throw ManuscriptConflictError(chapter_taken_message(number));
      throw WriteNotStoredError(chapter_not_stored_message(number));
    }
  }
  // The novel row holds nothing about its chapters: it is not saved again,
  // so the autopilot's runtime columns are never written back from here.
  sync_chapter_to_structure(novel_id, number, title, content);
  lock.unlock();
  if (support_.hooks.chapter_listener != nullptr)
    support_.hooks.chapter_listener->chapters_changed(novel_id, number);
  return find(novel_id).value_or(std::move(*novel));
}

void NovelService::sync_chapter_to_structure(const std::string& novel_id, int number,
                                             const std::string& title, const std::string& content) {
  if (story_nodes_ == nullptr) return;
  try {
    const domain::StoryTree tree = story_nodes_->get_tree(novel_id);
    const domain::StoryNode* act = nullptr;
    for (const auto& node : tree.nodes) {
      // A chapter already planned on the tree under this number is this
      // chapter: a second node would open, and delete, the same text.
      if (node.is_chapter() && node.number == number) return;
      if (node.node_type != domain::NodeType::kAct) continue;
      if (act == nullptr || node.number > act->number) act = &node;
    }
    if (act == nullptr) return;

    domain::StoryNode chapter_node(fmt::format("chapter-{}-{}", novel_id, number), novel_id,
                                   domain::NodeType::kChapter, number, title,
                                   static_cast<int>(tree.nodes.size()));
    chapter_node.description = "";
    chapter_node.parent_id = act->id;
    chapter_node.content = content;
    chapter_node.word_count = static_cast<int>(text::count_words(content));
    chapter_node.status = "draft";
    chapter_node.planning_status = domain::PlanningStatus::kDraft;
    chapter_node.planning_source = domain::PlanningSource::kManual;
    story_nodes_->save(chapter_node);

    domain::StoryNode parent = *act;
    std::vector<int> numbers;
    for (const auto& child : story_nodes_->get_children(parent.id)) {
      if (child.node_type == domain::NodeType::kChapter) numbers.push_back(child.number);
    }
    if (!numbers.empty()) {
      parent.chapter_start = *std::min_element(numbers.begin(), numbers.end());
      parent.chapter_end = *std::max_element(numbers.begin(), numbers.end());
    }
    parent.chapter_count = static_cast<int>(numbers.size());
    story_nodes_->update(parent);
  } catch (const std::exception& e) {
    VLOG_WARN(novel_service_chapters_log(), "Failed to sync chapter to story structure: {}",
              e.what());
  }
}

void NovelService::ensure_default_act_for_chapters(const std::string& novel_id) {
  if (story_nodes_ == nullptr) return;
  for (const auto& node : story_nodes_->get_tree(novel_id).nodes) {
    if (node.node_type == domain::NodeType::kAct) return;
  }
  domain::StoryNode act(fmt::format("act-{}-1", novel_id), novel_id, domain::NodeType::kAct, 1,
                        "第一幕", 0);
  act.description = "初始规划自动创建，可在结构视图中重命名";
  act.planning_status = domain::PlanningStatus::kConfirmed;
  act.planning_source = domain::PlanningSource::kAiMacro;
  story_nodes_->save(act);
}

}  // namespace vellumor::application
