/*
 * Condenses a novel's story tree into model-written summaries, working upwards from chapters to
 * acts, volumes and parts, with separate checkpoint summaries over recent chapters. Each
 * generating method gathers its child texts into prompt variables, has summarize() render the
 * prompt and call the model, and wraps the outcome in a SummaryResult. Act, volume and part
 * summaries are saved in their node's metadata, and the level above reads them from there, so
 * summarizing the lower levels first gives the upper ones better input. Errors inside these
 * methods are raised as exceptions and turned into failed results by the method's own catch block.
 */
#include "application/planning/volume_summary_service.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "application/ai/stage_trace.h"
#include "application/planning/planning_log.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/llm_json/answer_cleaning.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

// These caps bound the prompt, not the work reported: an act with 12 chapters sends its first 10
// as lines, yet its result metadata still says chapter_count 12.
constexpr int kActChapterLines = 10;
constexpr int kVolumeChapterLines = 20;

// Answers an empty string when the metadata is no object, the key is missing or the value is not a
// string, so callers can test for "no usable summary" with empty() alone.
std::string stored_summary(const domain::StoryNode& node) {
  if (!node.metadata.is_object()) return "";
  const auto it = node.metadata.find("summary");
  return it != node.metadata.end() && it->is_string() ? it->get<std::string>() : "";
}

// Absent and empty texts both become the same placeholder word, so the prompt never shows a blank
// where a description belongs.
std::string or_none(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string("无");
}

// `success` keeps its default of false and the metadata stays an empty object.
SummaryResult failure(const std::string& error) {
  SummaryResult result;
  result.error = error;
  return result;
}

// The token figure is an estimate from the text's length and not the model's own count: a summary
// of 301 code points is reported as 150.
SummaryResult success(const std::string& summary, ordered_json metadata = ordered_json::object()) {
  SummaryResult result;
  result.success = true;
  result.summary = summary;
  result.tokens = static_cast<int>(text::code_point_length(summary) / 2);
  result.metadata = std::move(metadata);
  return result;
}

// The stable sort leaves nodes that share a number in the order the repository returned them, so
// the same tree gives the same prompt order.
void sort_by_number(std::vector<domain::StoryNode>& nodes) {
  std::stable_sort(
      nodes.begin(), nodes.end(),
      [](const domain::StoryNode& a, const domain::StoryNode& b) { return a.number < b.number; });
}

// A profile and node for each kind of summary.
struct SummaryKind {
  // Both members point at string literals in the table below, which live as long as the program,
  // so an entry can be copied freely.
  const char* node_key;
  const char* profile;
};

// Built on the first call and shared afterwards. The reference answered is the same map each time,
// which is what lets summarize() compare an iterator from one call with end() from another.
const std::map<std::string, SummaryKind>& summary_kinds() {
  static const std::map<std::string, SummaryKind> kKinds = {
      {"act", {"summary-act", "summary_act"}},
      {"volume", {"summary-volume", "summary_volume"}},
      {"part", {"summary-part", "summary_part"}},
      {"checkpoint", {"summary-checkpoint", "summary_checkpoint"}}};
  return kKinds;
}

}  // namespace

VolumeSummaryService::VolumeSummaryService(
    domain::LLMService& llm_service, const infrastructure::prompts::PromptGateway& prompt_gateway,
    domain::StoryNodeRepository& story_node_repo, domain::ChapterRepository* chapter_repo,
    domain::ForeshadowingRepository* foreshadowing_repo)
    : llm_service_(llm_service),
      prompt_gateway_(prompt_gateway),
      story_node_repo_(story_node_repo),
      chapter_repo_(chapter_repo),
      foreshadowing_repo_(foreshadowing_repo) {}

std::string VolumeSummaryService::summarize(const std::string& novel_id,
                                            const std::string& summary_type,
                                            const ordered_json& variables) {
  // The kind is checked before anything is rendered or sent, so an unknown one costs no model
  // call. The exception passes on to the calling method's catch block.
  const auto kind = summary_kinds().find(summary_type);
  if (kind == summary_kinds().end())
    throw vellumor::text::InvalidArgument("未知摘要类型: " + summary_type);
  // The prompt's variables name no book, so the trace is told it here: a
  // call traced without its book is missing from the book's traces.
  const llm::CallTraceScope call_trace(ai::stage_trace(novel_id, "blueprint.volume.summary"));
  // The trace scope above is a named local so that it stays alive until this function returns and
  // therefore covers the generate call below. The same profile goes into the contract and into the
  // generation config, which keeps the two in step.
  infrastructure::prompts::PromptContract contract;
  contract.node_key = kind->second.node_key;
  contract.generation_profile = kind->second.profile;
  const domain::Prompt prompt = prompt_gateway_.render(contract, variables).prompt;
  const domain::GenerationResult result =
      llm_service_.generate(prompt, llm::generation_config_from_profile(kind->second.profile));
  // A summary is prose the author reads and the next prompts quote: the
  // chat wrapping around it (a courtesy line, a sign-off) is no part of it.
  return text::strip(llm_json::clean_prose_answer(result.content));
}

// Changes the caller's node in place and then saves it. Metadata that is no object is replaced by
// an empty one, since string keys can't be set on other JSON values; in an existing object the
// other keys are kept and an older summary is overwritten. An exception from the update passes on,
// so a summary that could not be saved is reported by the caller as a failure.
void VolumeSummaryService::store_summary(domain::StoryNode& node, const std::string& summary) {
  if (!node.metadata.is_object()) node.metadata = ordered_json::object();
  node.metadata["summary"] = summary;
  node.metadata["summary_generated_at"] = timestamps::iso_local_naive();
  story_node_repo_.update(node);
}

std::optional<domain::StoryNode> VolumeSummaryService::find_numbered(const std::string& novel_id,
                                                                     domain::NodeType type,
                                                                     int number) {
  // Nodes come in ascending order index: the first match is the one taken
  // when several share a number.
  for (domain::StoryNode& node : story_node_repo_.get_by_novel(novel_id)) {
    // The type is compared as well as the number because the levels are numbered separately: act 2
    // and volume 2 can both exist in one novel. The node is moved out because the list is dropped
    // on return.
    if (node.node_type == type && node.number == number) return std::move(node);
  }
  return std::nullopt;
}

SummaryResult VolumeSummaryService::generate_act_summary(const std::string& novel_id,
                                                         const std::string& act_id) {
  // The throws inside this block are not meant for the caller: they jump to the catch below, which
  // logs the message and hands it back in the result.
  try {
    auto act = story_node_repo_.get_by_id(act_id);
    if (!act) throw vellumor::text::RuntimeError("幕节点不存在: " + act_id);
    std::vector<domain::StoryNode> chapters;
    // Children that are not chapters are passed over, so an act holding only other nodes counts as
    // having no chapters.
    for (domain::StoryNode& child : story_node_repo_.get_children(act_id)) {
      if (child.is_chapter()) chapters.push_back(std::move(child));
    }
    if (chapters.empty()) throw vellumor::text::RuntimeError("幕下无章节");
    // Sorting has to come before the loop below, which stops at the line cap: the lines kept are
    // then the lowest-numbered chapters.
    sort_by_number(chapters);
    std::vector<std::string> lines;
    for (const domain::StoryNode& chapter : chapters) {
      if (static_cast<int>(lines.size()) == kActChapterLines) break;
      // The description stands in only when the outline is absent.
      const std::string outline = chapter.outline.value_or(chapter.description.value_or(""));
      lines.push_back("第" + std::to_string(chapter.number) + "章《" + chapter.title +
                      "》: " + text::head(outline, 100));
    }

    std::vector<std::string> planted;
    std::vector<std::string> resolved;
    // A bound that is absent and a bound of 0 both mean the chapter range is unknown, and
    // foreshadowing is then left out. Passing this test also guarantees that both optionals hold a
    // value when they are dereferenced below.
    if (foreshadowing_repo_ != nullptr && act->chapter_start.value_or(0) != 0 &&
        act->chapter_end.value_or(0) != 0) {
      // Foreshadowing is an extra: this inner block keeps a failed lookup from ending the whole
      // act summary. Items collected before the failure are still used.
      try {
        const int start = *act->chapter_start;
        const int end = *act->chapter_end;
        if (const auto registry = foreshadowing_repo_->get_by_novel_id(domain::NovelId(novel_id))) {
          for (const auto& item : registry->foreshadowings()) {
            // Both bounds are inclusive, and planting and resolving are tested independently. For
            // an act covering chapters 11 to 20, an item planted in 12 and resolved in 25 is
            // listed as planted only, one planted in 5 and resolved in 20 as resolved only, and
            // one planted in 12 and resolved in 18 in both lists.
            if (item.planted_in_chapter() >= start && item.planted_in_chapter() <= end) {
              planted.push_back(item.description());
            }
            const auto resolved_in = item.resolved_in_chapter();
            if (resolved_in && *resolved_in >= start && *resolved_in <= end)
              resolved.push_back(item.description());
          }
        }
      } catch (const std::exception& error) {
        VLOG_WARN(planning_log(), "获取伏笔信息失败: {}", error.what());
      }
    }
    std::string foreshadowing_text;
    // The minimum keeps the end iterator inside the list when it holds fewer than five items.
    const auto first_five = [](const std::vector<std::string>& items) {
      return text::join(std::vector<std::string>(
                            items.begin(), items.begin() + std::min<std::size_t>(5, items.size())),
                        ", ");
    };
    // Each part brings its own leading newline and is added only when it has items, so an act
    // without foreshadowing passes an empty string to the prompt.
    if (!planted.empty()) foreshadowing_text += "\n埋下伏笔: " + first_five(planted);
    if (!resolved.empty()) foreshadowing_text += "\n回收伏笔: " + first_five(resolved);

    const std::string summary = summarize(novel_id, "act",
                                          {{"act_title", act->title},
                                           {"act_description", or_none(act->description)},
                                           {"chapters_text", text::join(lines, "\n")},
                                           {"foreshadowing_text", foreshadowing_text}});
    // Storing comes before success is reported, so a successful result means the update call
    // returned without throwing.
    store_summary(*act, summary);
    VLOG_INFO(planning_log(), "[VolumeSummaryService] 幕摘要生成成功: {} ({}字)", act->title,
              text::code_point_length(summary));
    return success(summary, {{"act_id", act->id}, {"chapter_count", chapters.size()}});
  } catch (const std::exception& error) {
    VLOG_ERROR(planning_log(), "[VolumeSummaryService] 幕摘要生成失败: {}", error.what());
    return failure(error.what());
  }
}

SummaryResult VolumeSummaryService::generate_volume_summary(const std::string& novel_id,
                                                            int volume_number) {
  try {
    auto volume = find_numbered(novel_id, domain::NodeType::kVolume, volume_number);
    if (!volume)
      throw vellumor::text::RuntimeError("卷节点不存在: volume_number=" +
                                         std::to_string(volume_number));
    std::vector<domain::StoryNode> acts;
    for (domain::StoryNode& child : story_node_repo_.get_children(volume->id)) {
      if (child.node_type == domain::NodeType::kAct) acts.push_back(std::move(child));
    }
    // A volume without acts is summarized straight from its chapters. That method catches and logs
    // its own errors, so its result is returned as it stands.
    if (acts.empty()) return summarize_volume_from_chapters(novel_id, *volume);
    sort_by_number(acts);
    std::vector<std::string> entries;
    for (const domain::StoryNode& act : acts) {
      std::string summary = stored_summary(act);
      // The text for an act is taken from the first source that has one: the stored summary, a
      // newly generated one, then the act's description. Generating costs a further model call and
      // stores the result on the act, so a volume of four acts with two unsummarized makes three
      // calls the first time and, if those succeeded, one the next.
      if (summary.empty()) {
        const SummaryResult generated = generate_act_summary(novel_id, act.id);
        // The new text is taken from the result because the act held in this loop was read earlier
        // and doesn't carry it. A failed act is already logged and does not stop the volume.
        if (generated.success) summary = generated.summary;
      }
      if (summary.empty()) summary = act.description.value_or("");
      // An act with no text from any source still gets its heading, so the model sees that it
      // exists.
      entries.push_back("【第" + std::to_string(act.number) + "幕 " + act.title + "】\n" + summary);
    }
    const std::string summary = summarize(novel_id, "volume",
                                          {{"volume_title", volume->title},
                                           {"volume_description", or_none(volume->description)},
                                           {"acts_text", text::join(entries, "\n\n")}});
    store_summary(*volume, summary);
    VLOG_INFO(planning_log(), "[VolumeSummaryService] 卷摘要生成成功: {} ({}字)", volume->title,
              text::code_point_length(summary));
    return success(summary, {{"volume_id", volume->id}, {"act_count", acts.size()}});
  } catch (const std::exception& error) {
    VLOG_ERROR(planning_log(), "[VolumeSummaryService] 卷摘要生成失败: {}", error.what());
    return failure(error.what());
  }
}

// Takes the node by mutable reference because store_summary() writes the new summary into it. It
// uses the same "volume" prompt as the act-based path, with chapter excerpts in place of act
// summaries.
SummaryResult VolumeSummaryService::summarize_volume_from_chapters(const std::string& novel_id,
                                                                   domain::StoryNode& volume) {
  try {
    if (chapter_repo_ == nullptr)
      throw vellumor::text::RuntimeError("无幕节点且 chapter_repo 未初始化");
    std::vector<domain::Chapter> rows;
    // Without both bounds no chapters are read, and the empty list ends in the error below. Any
    // code past that check can therefore rely on both bounds being set, as the range text further
    // down does.
    if (volume.chapter_start && volume.chapter_end) {
      rows = chapter_repo_->list_by_number_range(domain::NovelId(novel_id), *volume.chapter_start,
                                                 *volume.chapter_end);
    }
    if (rows.empty()) throw vellumor::text::RuntimeError("卷下无章节");
    std::vector<std::string> lines;
    for (const domain::Chapter& row : rows) {
      // Only the first rows up to the cap are quoted: for a volume of chapters 1 to 45 the prompt
      // holds 20 excerpts, while the description added below still names the full range.
      if (static_cast<int>(lines.size()) == kVolumeChapterLines) break;
      lines.push_back("第" + std::to_string(row.number) + "章: " + text::head(row.content(), 100));
    }
    const std::string description = or_none(volume.description) + "\n章节范围：第 " +
                                    std::to_string(*volume.chapter_start) + " - " +
                                    std::to_string(*volume.chapter_end) + " 章";
    const std::string summary = summarize(novel_id, "volume",
                                          {{"volume_title", volume.title},
                                           {"volume_description", description},
                                           {"acts_text", text::join(lines, "\n")}});
    store_summary(volume, summary);
    // No metadata is given here, so unlike the act-based path the result carries neither volume_id
    // nor act_count.
    return success(summary);
  } catch (const std::exception& error) {
    VLOG_ERROR(planning_log(), "从章节生成卷摘要失败: {}", error.what());
    return failure(error.what());
  }
}

// Works only from what the volumes already hold. Unlike the volume level, it never generates a
// missing child summary, so it makes a single model call however many volumes there are.
SummaryResult VolumeSummaryService::generate_part_summary(const std::string& novel_id,
                                                          int part_number) {
  try {
    auto part = find_numbered(novel_id, domain::NodeType::kPart, part_number);
    if (!part)
      throw vellumor::text::RuntimeError("部节点不存在: part_number=" +
                                         std::to_string(part_number));
    std::vector<domain::StoryNode> volumes;
    for (domain::StoryNode& child : story_node_repo_.get_children(part->id)) {
      if (child.node_type == domain::NodeType::kVolume) volumes.push_back(std::move(child));
    }
    sort_by_number(volumes);
    std::vector<std::string> entries;
    for (const domain::StoryNode& volume : volumes) {
      std::string summary = stored_summary(volume);
      // The description stands in for a volume that has not been summarized yet; with neither, the
      // entry is just the heading.
      if (summary.empty()) summary = volume.description.value_or("");
      entries.push_back("【第" + std::to_string(volume.number) + "卷 " + volume.title + "】\n" +
                        summary);
    }
    const std::string summary = summarize(novel_id, "part",
                                          {{"part_title", part->title},
                                           {"part_description", or_none(part->description)},
                                           {"volumes_text", text::join(entries, "\n\n")}});
    store_summary(*part, summary);
    VLOG_INFO(planning_log(), "[VolumeSummaryService] 部摘要生成成功: {}", part->title);
    return success(summary, {{"part_id", part->id}});
  } catch (const std::exception& error) {
    VLOG_ERROR(planning_log(), "[VolumeSummaryService] 部摘要生成失败: {}", error.what());
    return failure(error.what());
  }
}

bool VolumeSummaryService::should_generate_checkpoint(const std::string& /*novel_id*/,
                                                      int current_chapter_count) {
  // The first test is needed because 0 is a multiple of any threshold. With the threshold of 20,
  // counts 20 and 40 answer true, 0 and 41 false.
  return current_chapter_count > 0 && current_chapter_count % CHECKPOINT_CHAPTER_THRESHOLD == 0;
}

// Summarizes the latest stored chapters up to the given number. The text is only returned, not
// saved to any node, so keeping it is up to the caller.
SummaryResult VolumeSummaryService::generate_checkpoint_summary(const std::string& novel_id,
                                                                int current_chapter_count) {
  try {
    if (chapter_repo_ == nullptr) throw vellumor::text::RuntimeError("chapter_repo 未初始化");
    // Read only the window below the count, widened while gaps leave it short.
    std::vector<domain::Chapter> rows;
    // The window doubles until it holds enough chapters or reaches chapter 1. For count 50 the
    // first read covers 31 to 50; if gaps leave only 18 rows there, the next span of 40 reads 11
    // to 50. Each pass replaces the rows of the one before, so none are counted twice.
    int span = CHECKPOINT_CHAPTER_THRESHOLD;
    while (true) {
      const int first = std::max(1, current_chapter_count - span + 1);
      rows = chapter_repo_->list_by_number_range(domain::NovelId(novel_id), first,
                                                 current_chapter_count);
      // Reaching chapter 1 must end the loop even when rows are short, since a book with fewer
      // chapters than the threshold could never fill the window.
      if (static_cast<int>(rows.size()) >= CHECKPOINT_CHAPTER_THRESHOLD || first == 1) break;
      span *= 2;
    }
    // A widened window can bring more than needed. Dropping from the front keeps the newest
    // chapters, which relies on the rows being in ascending order: of 35 rows the first 15 go.
    if (static_cast<int>(rows.size()) > CHECKPOINT_CHAPTER_THRESHOLD) {
      rows.erase(rows.begin(), rows.end() - CHECKPOINT_CHAPTER_THRESHOLD);
    }
    if (rows.empty()) throw vellumor::text::RuntimeError("无章节可摘要");
    std::vector<std::string> lines;
    for (const domain::Chapter& row : rows) {
      lines.push_back("第" + std::to_string(row.number) + "章《" + row.title +
                      "》: " + text::head(row.content(), 200));
    }
    const std::string summary = summarize(
        novel_id, "checkpoint",
        {{"current_chapter", current_chapter_count}, {"chapters_text", text::join(lines, "\n")}});
    VLOG_INFO(planning_log(), "[VolumeSummaryService] 检查点摘要生成成功: 第 {} 章",
              current_chapter_count);
    return success(summary, {{"checkpoint_chapter", current_chapter_count}});
  } catch (const std::exception& error) {
    VLOG_ERROR(planning_log(), "[VolumeSummaryService] 检查点摘要生成失败: {}", error.what());
    return failure(error.what());
  }
}

// Only reads: a missing summary is not generated here. Errors are logged as warnings and answered
// like an absent summary, so callers can't tell the two apart.
std::optional<std::string> VolumeSummaryService::read_summary(const std::string& novel_id,
                                                              domain::NodeType type, int number) {
  try {
    const auto node = find_numbered(novel_id, type, number);
    // The key is checked separately because stored_summary() answers an empty string both for a
    // missing summary and for one stored empty.
    if (!node || !node->metadata.is_object() || !node->metadata.contains("summary"))
      return std::nullopt;
    return stored_summary(*node);
  } catch (const std::exception& error) {
    // The type only picks the wording of the log line. The two callers below pass volume or act,
    // so anything that is not a volume is worded as an act.
    VLOG_WARN(planning_log(), "{}: {}",
              type == domain::NodeType::kVolume ? "获取卷摘要失败" : "获取幕摘要失败",
              error.what());
    return std::nullopt;
  }
}

std::optional<std::string> VolumeSummaryService::get_volume_summary(const std::string& novel_id,
                                                                    int volume_number) {
  return read_summary(novel_id, domain::NodeType::kVolume, volume_number);
}

// Acts are looked up by number across the whole novel and not within one volume.
std::optional<std::string> VolumeSummaryService::get_act_summary(const std::string& novel_id,
                                                                 int act_number) {
  return read_summary(novel_id, domain::NodeType::kAct, act_number);
}

}  // namespace vellumor::application
