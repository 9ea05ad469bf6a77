// Act chapter planning: how many chapters an act gets, the model's chapter
// chain for it, and the confirmation that writes a chain under the act.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "application/novels/write_barrier.h"
#include "application/planning/chapter_continuity_ledger.h"
#include "application/planning/chapter_planning_policy.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "application/planning/planning_json.h"
#include "application/planning/planning_log.h"
#include "application/planning/structure_alignment.h"
#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/chapter/chapter_row_index.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/chapter_element_repository.h"
#include "domain/structure/story_node_repository.h"
#include "domain/variables/variable_hub_repository.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;
namespace prompts = infrastructure::prompts;

constexpr char kActNotFound[] = "幕节点不存在: ";
constexpr char kIncompletePlan[] = "章节规划不完整/被截断";
constexpr char kActPlanningNode[] = "planning-act";
constexpr int kDefaultPlanningChapters = 100;

// One act row made ready to store: everything that can fail is worked out
// before the tree or a row is touched.
struct PreparedRow {
  ordered_json row;  // the normalised row
  std::string title;
  std::optional<std::string> outline;
  struct Element {
    domain::ElementType type;
    std::string element_id;
    domain::RelationType relation;
    domain::Importance importance;
  };
  std::vector<Element> elements;
};

std::string text_of(const ordered_json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : text::str(*it);
}

// The row with its title, number, outline and slim act-chapter plan settled.
ordered_json normalize_act_chapter_row(const ordered_json& raw, int act_local_index) {
  ordered_json row = raw;
  std::string title = text::strip(text_of(raw, "title"));
  row["title"] = title.empty() ? "第" + std::to_string(act_local_index) + "章" : title;
  const auto number = raw.find("number");
  const std::optional<long long> parsed = number == raw.end() ? std::nullopt : plan_row_number(*number);
  row["number"] = parsed ? static_cast<int>(*parsed) : act_local_index;
  const ordered_json plan = raw.contains("chapter_plan") ? raw["chapter_plan"] : ordered_json();
  row["chapter_plan"] = plan;
  std::string outline = render_chapter_execution_plan(plan);
  if (outline.empty()) outline = text::strip(text_of(raw, "outline"));
  if (outline.empty() && raw.contains("description") && raw["description"].is_string()) {
    outline = raw["description"].get<std::string>();
  }
  if (outline.empty()) outline = render_lightweight_act_chapter_outline(raw);
  row["outline"] = outline.empty() ? ordered_json() : ordered_json(outline);
  ordered_json slim = ordered_json::object();
  for (const char* key : {"number", "title", "main_event", "handoff_from_previous", "handoff_to_next",
                          "required_threads", "location_hint", "cast_hint", "characters", "locations",
                          "thrill_type", "thrill_description", "foreshadow_action", "foreshadow_detail"}) {
    if (raw.contains(key)) slim[key] = raw[key];
  }
  row["act_chapter_plan"] = slim;
  return row;
}

// The row's `elements` map, completed with its top-level lists where the
// map has none.
ordered_json merged_elements(const ordered_json& row) {
  ordered_json merged = row.contains("elements") && row["elements"].is_object() ? row["elements"] : ordered_json::object();
  for (const char* key : {"characters", "locations"}) {
    if (!text::is_truthy(merged.value(key, ordered_json())) && row.contains(key)) merged[key] = row[key];
  }
  return merged;
}

std::string item_id(const ordered_json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object() && item.contains("id") && !item["id"].is_null()) {
    return item["id"].is_string() ? item["id"].get<std::string>() : text::str(item["id"]);
  }
  return "";
}

// Parses every element of the row; an enumeration value outside its set
// refuses the whole confirmation (nothing has changed yet).
std::vector<PreparedRow::Element> prepare_elements(const ordered_json& row, int position) {
  std::vector<PreparedRow::Element> elements;
  const ordered_json merged = merged_elements(row);
  try {
    if (merged.contains("characters") && merged["characters"].is_array()) {
      for (const ordered_json& item : merged["characters"]) {
        const std::string id = item_id(item);
        if (id.empty()) continue;
        std::string relation = "appears";
        std::string importance = "normal";
        if (item.is_object()) {
          if (item.contains("relation") && !item["relation"].is_null()) relation = text_of(item, "relation");
          if (item.contains("importance") && !item["importance"].is_null()) importance = text_of(item, "importance");
        }
        elements.push_back({domain::ElementType::kCharacter, id, domain::relation_type_from_text(relation),
                            domain::importance_from_text(importance)});
      }
    }
    if (merged.contains("locations") && merged["locations"].is_array()) {
      for (const ordered_json& item : merged["locations"]) {
        const std::string id = item_id(item);
        if (id.empty()) continue;
        elements.push_back({domain::ElementType::kLocation, id, domain::RelationType::kScene,
                            domain::Importance::kNormal});
      }
    }
  } catch (const std::invalid_argument& error) {
    throw ActPlanningRefused(fmt::format("第 {} 章的出场元素无效：{}", position, error.what()));
  }
  return elements;
}

std::string chapter_context_key(const std::string& novel_id, int chapter_number) {
  return "novel_id:" + novel_id + "|chapter_number:" + std::to_string(chapter_number);
}

domain::VariableWrite plan_variable(const std::string& novel_id, int chapter_number, const char* key,
                                    ordered_json value, const char* value_type, const char* display_name) {
  domain::VariableWrite write;
  write.key = key;
  write.value = std::move(value);
  write.context_key = chapter_context_key(novel_id, chapter_number);
  write.source_node_key = kActPlanningNode;
  write.source_trace_id = kActPlanningNode;
  write.value_type = value_type;
  write.display_name = display_name;
  write.scope = "chapter";
  write.stage = "planning";
  return write;
}

std::string chapter_node_id(const std::string& novel_id, int number) {
  return "chapter-" + novel_id + "-chapter-" + std::to_string(number);
}

bool holds_text(const domain::Chapter& chapter) { return !text::is_blank(chapter.content()); }

}  // namespace

int ContinuousPlanningService::resolve_act_planning_chapter_count(const std::string& act_id,
                                                                  std::optional<int> custom_count) {
  const auto act = story_node_repo_.get_by_id(act_id);
  if (!act) throw ActNotFoundError(kActNotFound + act_id);
  if (custom_count && *custom_count != 0) return *custom_count;
  if (act->suggested_chapter_count && *act->suggested_chapter_count != 0) return *act->suggested_chapter_count;
  const int count = calculate_structure_params(kDefaultPlanningChapters).chapters_per_act;
  VLOG_INFO(planning_log(), "[ActPlanning] act={} 无自定义章数且无 suggested_chapter_count，使用引擎推荐值 {}", act_id,
            count);
  return count;
}

std::optional<std::string> ContinuousPlanningService::get_previous_acts_summary(const domain::StoryNode& /*act*/) {
  return std::nullopt;
}

int ContinuousPlanningService::highest_chapter_row_number(const std::string& novel_id) {
  if (stores_.chapter_rows != nullptr) {
    const auto rows = stores_.chapter_rows->list_summaries(novel_id);
    return rows.empty() ? 0 : rows.back().number;
  }
  if (stores_.chapters == nullptr) return 0;
  const auto rows = stores_.chapters->list_by_novel(domain::NovelId(novel_id));
  return rows.empty() ? 0 : rows.back().number;
}

domain::Prompt ContinuousPlanningService::build_act_planning_prompt(const domain::StoryNode& act,
                                                                    const ordered_json& bible_context,
                                                                    const std::optional<std::string>& previous_summary,
                                                                    int chapter_count) {
  std::vector<std::string> blocks;
  blocks.push_back("幕信息：《" + act.title + "》");
  if (act.description && !act.description->empty()) blocks.push_back("幕简介：" + *act.description);
  if (previous_summary && !previous_summary->empty()) blocks.push_back("前情提要：" + *previous_summary);
  try {
    const int next_number = (stores_.chapters == nullptr ? 0 : highest_chapter_row_number(act.novel_id)) + 1;
    const ChapterContinuityLedgerService ledger_service(stores_.chapters, &story_node_repo_);
    const ContinuityLedger ledger = ledger_service.build_for_chapter(act.novel_id, next_number);
    const std::string text = ledger.to_prompt_text();
    if (!text.empty()) blocks.push_back("近章连续性台账：\n" + text);
  } catch (const std::exception& error) {
    VLOG_DEBUG(planning_log(), "[ActPlanning] 构建近章连续性台账失败 act={}: {}", act.id, error.what());
  }
  const auto element_block = [&](const char* key, const char* heading) {
    if (!bible_context.is_object() || !bible_context.contains(key) || !bible_context[key].is_array() ||
        bible_context[key].empty()) {
      return;
    }
    std::vector<std::string> lines;
    for (const ordered_json& item : bible_context[key]) {
      if (lines.size() == 5) break;
      const std::string name = item.is_object() && item.contains("name") ? text_of(item, "name") : "";
      const std::string id = item.is_object() && item.contains("id") ? text_of(item, "id") : "";
      lines.push_back("- " + (name.empty() ? std::string("Unknown") : name) + " (ID: " +
                      (id.empty() ? std::string("N/A") : id) + ")");
    }
    blocks.push_back(std::string(heading) + "\n" + text::join(lines, "\n"));
  };
  element_block("characters", "可用人物：");
  element_block("locations", "可用地点：");
  return render(prompts::PLANNING_ACT_CONTRACT(),
                {{"context", text::join(blocks, "\n\n")}, {"chapter_count", chapter_count}});
}

ordered_json ContinuousPlanningService::plan_act_chapters(const std::string& act_id, std::optional<int> custom_count) {
  VLOG_INFO(planning_log(), "Planning chapters for act {}", act_id);
  const auto act = story_node_repo_.get_by_id(act_id);
  if (!act) throw ActNotFoundError(kActNotFound + act_id);
  const ordered_json bible_context = get_bible_context(act->novel_id);
  const auto previous_summary = get_previous_acts_summary(*act);
  const int chapter_count = resolve_act_planning_chapter_count(act_id, custom_count);
  const domain::Prompt prompt = build_act_planning_prompt(*act, bible_context, previous_summary, chapter_count);
  reset_act_chapters_llm_stream(act_id);
  const domain::GenerationConfig config = llm::generation_config_from_profile("planning_act");

  const ordered_json failed = {{"success", false}, {"act_id", act_id}, {"chapters", ordered_json::array()}};
  std::string text;
  try {
    llm_service_.stream_generate(prompt, config, [&](std::string_view piece) {
      if (stop_requested()) return false;
      if (piece.empty()) return true;
      text.append(piece);
      append_act_chapters_llm_stream(act_id, piece);
      return true;
    });
  } catch (const std::exception& error) {
    VLOG_WARN(planning_log(), "幕级规划 LLM 调用失败 act={}: {}", act_id, error.what());
    ordered_json result = failed;
    result["error"] = error.what();
    return result;
  }
  if (stop_requested()) throw PlanningCancelled();
  ordered_json reply;
  try {
    reply = parse_planning_reply(text);
  } catch (const std::exception& error) {
    VLOG_WARN(planning_log(), "幕级规划 JSON 解析失败 act={}: {}", act_id, error.what());
    ordered_json result = failed;
    result["parse_error"] = error.what();
    return result;
  }
  if (!reply.is_object()) {
    VLOG_WARN(planning_log(), "幕级规划解析结果非对象 act={}: {}", act_id, reply.type_name());
    return failed;
  }
  const ordered_json chapters =
      reply.contains("chapters") && reply["chapters"].is_array() ? reply["chapters"] : ordered_json::array();
  const std::vector<std::string> errors = validate_lightweight_act_plan(chapters, chapter_count);
  if (!errors.empty()) {
    VLOG_WARN(planning_log(), "幕级规划不完整或被截断 act={} expected={} errors={}", act_id, chapter_count,
              text::repr(ordered_json(errors)));
    ordered_json result = failed;
    result["error"] = kIncompletePlan;
    result["validation_errors"] = errors;
    return result;
  }
  return {{"success", true}, {"act_id", act_id}, {"chapters", chapters}};
}

void ContinuousPlanningService::remove_chapter_children_of_act(const std::string& act_id) {
  bool queued = false;
  std::vector<domain::StoryNode> children = story_node_repo_.get_children(act_id);
  // Highest number first: each row delete moves the later chapters down.
  std::stable_sort(children.begin(), children.end(),
                   [](const domain::StoryNode& a, const domain::StoryNode& b) { return a.number > b.number; });
  for (const domain::StoryNode& child : children) {
    if (!child.is_chapter()) continue;
    if (stores_.elements != nullptr) stores_.elements->delete_by_chapter(child.id);
    if (stores_.chapters != nullptr) {
      const auto row = stores_.chapters->get_by_id(domain::ChapterId(child.id));
      if (row && !holds_text(*row)) {
        stores_.chapters->delete_(domain::ChapterId(child.id));
        queued = true;
      }
    }
    story_node_repo_.delete_(child.id);
  }
  // The alignment below reads the rows: let it see these deletes applied.
  if (queued && stores_.write_barrier != nullptr) stores_.write_barrier->wait();
}

void ContinuousPlanningService::assert_chapter_number_range_free(const std::string& novel_id, int first, int count) {
  if (stores_.chapters == nullptr) return;
  // Chapter-row deletes are queued to the single writer: the check must see
  // them applied, or it refuses a range that is about to be free.
  if (stores_.write_barrier != nullptr) stores_.write_barrier->wait();
  std::vector<int> taken;
  for (const domain::Chapter& row :
       stores_.chapters->list_by_number_range(domain::NovelId(novel_id), first, first + count - 1)) {
    taken.push_back(row.number);
  }
  if (taken.empty()) return;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < taken.size() && i < 5; ++i) shown.push_back(std::to_string(taken[i]));
  throw ActPlanningRefused(fmt::format(
      "无法在本书写入新章节序号 {}—{} ：正文表中已存在行 [{}]{}，或与结构树未完成同步。请重试载入结构树以对齐。",
      taken.front(), taken.back(), text::join(shown, ", "), taken.size() > 5 ? "…" : ""));
}

ordered_json ContinuousPlanningService::confirm_act_planning(const std::string& act_id, const ordered_json& chapters) {
  VLOG_INFO(planning_log(), "Confirming act planning for act {}", act_id);
  auto act = story_node_repo_.get_by_id(act_id);
  if (!act) throw ActNotFoundError(kActNotFound + act_id);
  const std::string& novel_id = act->novel_id;

  const int row_count = chapters.is_array() ? static_cast<int>(chapters.size()) : 0;
  const std::vector<std::string> errors = validate_lightweight_act_plan(chapters, row_count);
  if (!errors.empty()) throw ActPlanningRefused(std::string(kIncompletePlan) + "：" + text::join(errors, "；"));

  // Everything that can refuse a row is settled before the first change, so
  // a refusal leaves the tree, the rows and the Variable Hub as they were.
  std::vector<PreparedRow> prepared;
  for (int position = 0; position < row_count; ++position) {
    PreparedRow item;
    item.row = normalize_act_chapter_row(chapters[position], position + 1);
    item.title = item.row["title"].get<std::string>();
    if (item.row["outline"].is_string()) item.outline = item.row["outline"].get<std::string>();
    item.elements = prepare_elements(chapters[position], position + 1);
    prepared.push_back(std::move(item));
  }

  remove_chapter_children_of_act(act_id);
  const int purged = purge_chapter_book_rows_not_matching_structure(story_node_repo_, stores_.chapter_rows, novel_id);
  if (purged > 0) VLOG_INFO(planning_log(), "[ActPlanning] novel={} 已对齐全书正文↔结构，删行 {} 条", novel_id, purged);
  const std::set<int> on_tree = collect_structure_chapter_numbers(story_node_repo_, novel_id);
  const int first_number = on_tree.empty() ? 1 : *on_tree.rbegin() + 1;

  if (stores_.chapters != nullptr) {
    // Highest number first: each delete moves the later chapters down.
    for (const domain::Chapter& row :
         [&] {
           auto rows = stores_.chapters->list_by_number_range(domain::NovelId(novel_id), first_number,
                                                              first_number + row_count - 1);
           std::reverse(rows.begin(), rows.end());
           return rows;
         }()) {
      if (holds_text(row)) continue;
      VLOG_WARN(planning_log(), "[ActPlanning] novel={} 兜底清理残留正文行 #{}", novel_id, row.number);
      stores_.chapters->delete_(domain::ChapterId(row.id()));
    }
    assert_chapter_number_range_free(novel_id, first_number, row_count);
    // A row keeps its id when later deletes renumber it, so a written row
    // elsewhere in the book may still carry one of the new ids.
    for (int position = 0; position < row_count; ++position) {
      const std::string id = chapter_node_id(novel_id, first_number + position);
      const auto holder = stores_.chapters->get_by_id(domain::ChapterId(id));
      if (holder && holds_text(*holder)) {
        throw ActPlanningRefused(fmt::format("无法写入新章节 {}：该 id 已属于第 {} 章的已有正文，请重试载入结构树以对齐。",
                                             id, holder->number));
      }
    }
  }

  std::vector<domain::StoryNode> nodes;
  std::vector<domain::ChapterElement> elements;
  for (int position = 0; position < row_count; ++position) {
    const PreparedRow& item = prepared[position];
    const int number = first_number + position;
    domain::StoryNode node(chapter_node_id(novel_id, number), novel_id, domain::NodeType::kChapter, number,
                           item.title, act->order_index + 1 + position);
    node.parent_id = act_id;
    node.planning_status = domain::PlanningStatus::kConfirmed;
    node.planning_source = domain::PlanningSource::kAiAct;
    node.outline = item.outline;
    const std::string pov = text_of(item.row, "pov_character_id");
    if (!pov.empty()) node.pov_character_id = pov;
    node.metadata = {{"act_chapter_plan", item.row["act_chapter_plan"]}};
    if (text::is_truthy(item.row["chapter_plan"])) node.metadata["chapter_plan"] = item.row["chapter_plan"];
    for (const PreparedRow::Element& element : item.elements) {
      elements.emplace_back("elem-" + ids::uuid4_hex().substr(0, 8), node.id, element.type, element.element_id,
                            element.relation, element.importance);
    }
    if (stores_.chapters != nullptr) {
      stores_.chapters->save(domain::Chapter(node.id, domain::NovelId(novel_id), number, item.title, "",
                                             item.outline.value_or("")));
    }
    if (stores_.variable_hub != nullptr && item.outline && !item.outline->empty()) {
      const ordered_json cast = item.row.contains("characters") && !item.row["characters"].is_null()
                                    ? item.row["characters"]
                                    : ordered_json::array();
      try {
        stores_.variable_hub->set_values(
            {plan_variable(novel_id, number, "chapter.number", number, "integer", "章节序号"),
             plan_variable(novel_id, number, "chapter.title", item.title, "string", "章节标题"),
             plan_variable(novel_id, number, "chapter.outline", *item.outline, "string", "章节执行剧本"),
             plan_variable(novel_id, number, "character.active_cast", cast, "list", "本章登场角色")});
      } catch (const std::exception& error) {
        VLOG_DEBUG(planning_log(), "[ActPlanning] 写入章节执行剧本变量失败 novel={} chapter={}: {}", novel_id, number,
                   error.what());
      }
    }
    nodes.push_back(std::move(node));
  }
  story_node_repo_.save_batch(nodes);
  if (stores_.elements != nullptr && !elements.empty()) stores_.elements->save_batch(elements);
  // The rows and links are queued: the next confirmation (or any reader the
  // caller answers) must find them stored.
  if (stores_.write_barrier != nullptr) stores_.write_barrier->wait();

  std::optional<int> low;
  std::optional<int> high;
  int count = 0;
  for (const domain::StoryNode& child : story_node_repo_.get_children(act_id)) {
    if (!child.is_chapter()) continue;
    ++count;
    low = low ? std::min(*low, child.number) : child.number;
    high = high ? std::max(*high, child.number) : child.number;
  }
  act->chapter_start = low;
  act->chapter_end = high;
  act->chapter_count = count;
  story_node_repo_.update(*act);

  return {{"success", true},
          {"created_chapters", row_count},
          {"created_elements", elements.size()},
          {"message", "已写入 " + std::to_string(row_count) + " 个章节（本幕旧规划已替换）"}};
}

}  // namespace vellumor::application
