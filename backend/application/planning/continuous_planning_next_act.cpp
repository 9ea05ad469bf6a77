// Continued planning: whether the book's last act is complete, and the next
// act proposed from volume summaries, open foreshadowing and the cast.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "application/ai/stage_trace.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/planning_json.h"
#include "application/planning/planning_log.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/threads/keyed_locks.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/llm_json/expected_shape.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;
namespace prompts = infrastructure::prompts;

constexpr char kCurrentActNotFound[] = "当前幕不存在: ";
constexpr int kDefaultNextActChapters = 6;

// Missing metadata, a missing key and a non-string value all give "", which
// collect_dual_track_context takes as "no summary" and leaves the matching block empty.
std::string summary_of(const domain::StoryNode& node) {
  if (!node.metadata.is_object()) return "";
  const auto it = node.metadata.find("summary");
  if (it == node.metadata.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Absent and null read alike as "", and a value of another type goes through text::str, so a title
// the model sends as the number 7 still yields text. A map that is not an object also gives "",
// which lets callers pass an unchecked array element.
std::string field_text(const ordered_json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
  return map[key].is_string() ? map[key].get<std::string>() : text::str(map[key]);
}

// A missing key or a value that is not an array gives an empty list. Items that are not strings
// are turned into text rather than dropped, so the list keeps the array's length and order.
std::vector<std::string> text_items(const ordered_json& map, const char* key) {
  std::vector<std::string> items;
  if (!map.contains(key) || !map[key].is_array()) return items;
  for (const ordered_json& item : map[key])
    items.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  return items;
}

// Carries the same three keys that generate_next_act_info guarantees for a model answer, so
// create_next_act_auto can read either result the same way.
ordered_json fallback_info(int next_number) {
  return {{"title", "第" + std::to_string(next_number) + "幕"},
          {"description", "描述"},
          {"suggested_chapter_count", kDefaultNextActChapters}};
}

// The act that follows `act` in its volume, when one is stored.
std::optional<domain::StoryNode> next_act_of(domain::StoryNodeRepository& nodes,
                                             const domain::StoryNode& act) {
  for (domain::StoryNode& node : nodes.get_by_novel(act.novel_id)) {
    // The parent must match as well as the number: after act 3 of one volume, an act 4 stored
    // under another volume is not its successor here.
    if (node.node_type == domain::NodeType::kAct && node.number == act.number + 1 &&
        node.parent_id == act.parent_id) {
      return std::move(node);
    }
  }
  return std::nullopt;
}

// One lock per act asked for its successor in this process.
threads::KeyedLocks<std::mutex>::Guard next_act_lock(const std::string& novel_id,
                                                     const std::string& act_id) {
  static auto* locks =
      new threads::KeyedLocks<std::mutex>();  // outlives threads still at work at exit
  // The newline keeps the two ids apart in the key; without a separator "a" + "bc" and "ab" + "c"
  // would share one lock. The lock is held for as long as the caller keeps the returned guard.
  return locks->lock(novel_id + '\n' + act_id);
}

}  // namespace

// The current act is the highest-numbered act of the whole novel; chapter_number goes to the log
// and takes no part in the choice. Nothing is stored here: the answer reports progress or suggests
// a next act, and create_next_act_auto does the creating.
ordered_json ContinuousPlanningService::continue_planning(const std::string& novel_id,
                                                          int chapter_number) {
  VLOG_INFO(planning_log(), "Continue planning for novel {}, chapter {}", novel_id, chapter_number);
  const std::vector<domain::StoryNode> nodes = story_node_repo_.get_by_novel(novel_id);
  // Points into `nodes`, so that vector must stay alive and unchanged until the answer is built.
  const domain::StoryNode* current = nullptr;
  for (const domain::StoryNode& node : nodes) {
    if (node.node_type != domain::NodeType::kAct) continue;
    // The strict comparison keeps the first act found when two share the highest number.
    if (current == nullptr || node.number > current->number) current = &node;
  }
  if (current == nullptr) return {{"success", false}, {"message", "未找到当前章节所属的幕"}};

  int planned = 0;
  int written = 0;
  for (const domain::StoryNode& child : story_node_repo_.get_children(current->id)) {
    if (!child.is_chapter()) continue;
    ++planned;
    // A chapter counts as written once its word count is above zero. Six chapter nodes, four of
    // them with words, give the progress text "4/6" and the answer that the act is still open.
    if (child.word_count > 0) ++written;
  }
  if (written < planned) {
    return {{"success", true},
            {"act_completed", false},
            {"current_act", current->to_dict()},
            {"progress", std::to_string(written) + "/" + std::to_string(planned)},
            {"message", "继续第 " + std::to_string(current->number) + " 幕"}};
  }
  for (const domain::StoryNode& node : nodes) {
    if (node.node_type != domain::NodeType::kAct || node.number != current->number + 1) continue;
    return {{"success", true},
            {"act_completed", true},
            {"has_next_act", true},
            {"current_act", current->to_dict()},
            {"next_act", node.to_dict()},
            {"message", "第 " + std::to_string(current->number) + " 幕已完成，可以开始第 " +
                            std::to_string(node.number) + " 幕"}};
  }
  return {
      {"success", true},
      {"act_completed", true},
      {"has_next_act", false},
      {"current_act", current->to_dict()},
      {"suggest_create_next", true},
      {"message", "第 " + std::to_string(current->number) + " 幕已完成，是否需要 AI 生成下一幕？"}};
}

// The order matters: take the lock, read the tree, look for a successor, ask the model, save. The
// guard is a named local and so lives until the return, covering the slow model call too; if it
// were released before the save, a second request could find no successor and add another act with
// the same number. A model failure does not stop the creation, because generate_next_act_info then
// answers with the fall-back.
ordered_json ContinuousPlanningService::create_next_act_auto(const std::string& novel_id,
                                                             const std::string& act_id) {
  VLOG_INFO(planning_log(), "Creating next act after {}", act_id);
  // A second request for the same act (a double click, a retry after a lost
  // answer) waits for the first and is answered the act it made.
  const auto creating = next_act_lock(novel_id, act_id);
  const auto act = story_node_repo_.get_by_id(act_id);
  if (!act) throw ActNotFoundError(kCurrentActNotFound + act_id);
  // A stored successor is returned as a success with its own message, and no model call is made.
  if (const auto existing = next_act_of(story_node_repo_, *act)) {
    return {{"success", true},
            {"next_act", existing->to_dict()},
            {"message", "第 " + std::to_string(existing->number) + " 幕已存在，请为其规划章节"}};
  }
  const ordered_json bible_context = get_bible_context(novel_id);
  const ordered_json info = generate_next_act_info(novel_id, *act, bible_context);

  // Number and order index both step by one from the given act: number 3 at order index 7 gives
  // number 4 at order index 8. The id is "act-" followed by the first eight characters of a fresh
  // UUID's hex form.
  domain::StoryNode node("act-" + ids::uuid4_hex().substr(0, 8), novel_id, domain::NodeType::kAct,
                         act->number + 1, field_text(info, "title"), act->order_index + 1);
  // next_act_of compares this parent, so the new act must carry it for a repeated request to find
  // it.
  node.parent_id = act->parent_id;
  const std::string description = field_text(info, "description");
  // Tested apart from field_text, which reads null as "": a null description leaves the node's
  // field as constructed, while an empty string is stored as a given value.
  if (info.contains("description") && !info["description"].is_null())
    node.description = description;
  node.planning_status = domain::PlanningStatus::kConfirmed;
  node.planning_source = domain::PlanningSource::kAiMacro;
  // `info` is const, and operator[] on a const JSON object requires the key to exist.
  // generate_next_act_info fills it on both its model path and its fall-back path; keep that true
  // when changing either.
  const ordered_json& suggested = info["suggested_chapter_count"];
  // Reading through double accepts 8 and 8.0 alike and cuts 7.6 to 7. A count sent as text, such
  // as "8", is not a number and leaves the field as constructed.
  if (suggested.is_number())
    node.suggested_chapter_count = static_cast<int>(suggested.get<double>());
  // The key events, the narrative arc and the conflicts are optional in the answer; the fall-back
  // has none of them, which gives empty lists here.
  node.key_events = text_items(info, "key_events");
  if (info.contains("narrative_arc") && !info["narrative_arc"].is_null()) {
    node.narrative_arc = field_text(info, "narrative_arc");
  }
  node.conflicts = text_items(info, "conflicts");
  story_node_repo_.save(node);
  return {{"success", true},
          {"next_act", node.to_dict()},
          {"message", "已创建第 " + std::to_string(node.number) + " 幕，请为其规划章节"}};
}

// Every standard exception raised while gathering context, rendering, calling the model or parsing
// is caught and turned into the fall-back, so the caller gets a title, a description and a chapter
// count either way.
ordered_json ContinuousPlanningService::generate_next_act_info(const std::string& novel_id,
                                                               const domain::StoryNode& act,
                                                               const ordered_json& bible_context) {
  const int next_number = act.number + 1;
  try {
    const ordered_json context = collect_dual_track_context(novel_id, act, bible_context);
    std::vector<std::string> blocks;
    // This order is the order of the blocks in the prompt: earlier volume, current volume,
    // foreshadowing, characters. Empty blocks are left out before the join, so they leave no stray
    // blank lines.
    for (const char* key : {"volume_summary", "current_volume_summary", "pending_foreshadowings",
                            "character_states"}) {
      const std::string block = field_text(context, key);
      if (!block.empty()) blocks.push_back(block);
    }
    // Opened before the prompt is rendered, so that the render's spans are
    // the call's and the book's too.
    const llm::CallTraceScope call_trace(ai::stage_trace(novel_id, "autopilot.act.planning"));
    const domain::Prompt prompt =
        render(prompts::CONTINUOUS_PLANNING_NEXT_ACT_CONTRACT(),
               {{"context_block",
                 blocks.empty() ? std::string("暂无前文上下文") : text::join(blocks, "\n\n")},
                {"current_act_title", act.title.empty() ? std::string("未命名幕") : act.title},
                {"current_act_description",
                 act.description.value_or("").empty() ? std::string("无") : *act.description},
                {"current_act_number", act.number},
                {"next_act_number", next_number}});
    std::string text;
    // The pieces are gathered into one string because the JSON can be parsed only when the answer
    // is complete. Returning true lets the stream go on.
    llm_service_.stream_generate(prompt, llm::generation_config_from_profile("planning_act"),
                                 [&](std::string_view piece) {
                                   text.append(piece);
                                   return true;
                                 });
    // Read through one wrapper key; an answer without any of the asked-for
    // fields is no next act, and the fixed fall-back below says so.
    const auto answered = llm_json::expected_object_or_sole_item(
        parse_planning_reply(text), {"title", "description", "suggested_chapter_count"});
    if (!answered)
      throw std::runtime_error(
          "模型的回答里没有下一幕的标题、描述或章数（title、description、suggested_chapter_"
          "count）");
    // A copy, because the defaults below are written into it. They fill absent keys only: an
    // answer holding just a title keeps that title and gains the stock description and a count of
    // 6.
    ordered_json info = *answered;
    if (!info.contains("title")) info["title"] = "第" + std::to_string(next_number) + "幕";
    if (!info.contains("description")) info["description"] = "继续推进剧情";
    if (!info.contains("suggested_chapter_count"))
      info["suggested_chapter_count"] = kDefaultNextActChapters;
    return info;
  } catch (const std::exception& error) {
    VLOG_WARN(planning_log(), "生成下一幕信息失败: {}", error.what());
    return fallback_info(next_number);
  }
}

// Starts with all four keys set to "" and fills what it can. An exception is logged and ends the
// gathering, but blocks filled before it are still returned, so the prompt loses some context
// rather than all of it.
ordered_json ContinuousPlanningService::collect_dual_track_context(
    const std::string& novel_id, const domain::StoryNode& act, const ordered_json& bible_context) {
  ordered_json context = {{"volume_summary", ""},
                          {"current_volume_summary", ""},
                          {"pending_foreshadowings", ""},
                          {"character_states", ""}};
  try {
    const std::vector<domain::StoryNode> nodes = story_node_repo_.get_by_novel(novel_id);
    const domain::StoryNode* volume = nullptr;
    if (act.parent_id) {
      for (const domain::StoryNode& node : nodes) {
        if (node.id == *act.parent_id) volume = &node;
      }
    }
    if (volume != nullptr && !summary_of(*volume).empty()) {
      context["current_volume_summary"] =
          "【当前卷进度】" + volume->title + "\n" + summary_of(*volume);
    }
    // Without a parent volume the number is 0, so volumes numbered from 1 up are all skipped below
    // and there is no look back.
    const int current_number = volume == nullptr ? 0 : volume->number;
    const domain::StoryNode* previous = nullptr;
    for (const domain::StoryNode& node : nodes) {
      if (node.node_type != domain::NodeType::kVolume || node.number >= current_number) continue;
      // Picks the nearest lower number, not exactly one less: for volume 5 with volumes 2 and 4
      // stored, it is volume 4.
      if (previous == nullptr || node.number > previous->number) previous = &node;
    }
    if (previous != nullptr && !summary_of(*previous).empty()) {
      context["volume_summary"] = "【前一卷回顾】" + previous->title + "\n" + summary_of(*previous);
    }
    if (stores_.chapters != nullptr && stores_.foreshadowing != nullptr) {
      // Has its own handler so that a foreshadowing failure costs this block alone; the character
      // block below is still built.
      try {
        const auto registry = stores_.foreshadowing->get_by_novel_id(domain::NovelId(novel_id));
        std::vector<std::string> lines;
        if (registry) {
          for (const auto& item : registry->get_unresolved()) {
            // At most five items, taken in the order the registry returns them, to bound the
            // prompt's length.
            if (lines.size() == 5) break;
            lines.push_back("- 第" + std::to_string(item.planted_in_chapter()) +
                            "章: " + item.description());
          }
        }
        if (!lines.empty())
          context["pending_foreshadowings"] = "【待回收伏笔】\n" + text::join(lines, "\n");
      } catch (const std::exception& error) {
        VLOG_DEBUG(planning_log(), "获取伏笔信息时出错: {}", error.what());
      }
    }
    // The test for an empty array avoids a block that holds a heading and no characters.
    if (bible_context.is_object() && bible_context.contains("characters") &&
        bible_context["characters"].is_array() && !bible_context["characters"].empty()) {
      std::vector<std::string> lines;
      for (const ordered_json& character : bible_context["characters"]) {
        // The first three characters in the bible's order are used. Name and description always
        // form the line; mental state and verbal tic are added when they have text.
        if (lines.size() == 3) break;
        std::string line = "- " + field_text(character, "name") + ": " +
                           text::head(field_text(character, "description"), 50);
        if (!field_text(character, "mental_state").empty())
          line += " [心理: " + field_text(character, "mental_state") + "]";
        if (!field_text(character, "verbal_tic").empty())
          line += " 口头禅: " + field_text(character, "verbal_tic");
        lines.push_back(std::move(line));
      }
      context["character_states"] = "【角色当前状态】\n" + text::join(lines, "\n");
    }
  } catch (const std::exception& error) {
    VLOG_WARN(planning_log(), "收集双轨上下文失败: {}", error.what());
  }
  return context;
}

}  // namespace vellumor::application
