#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "application/planning/structure_params.h"

// What the story bible tells the planning prompts, and the figures by which
// a generated macro plan is judged. The formatting and the evaluation are
// pure; the bible comes through a port that the bible subsystem installs.
namespace vellumor::application {

inline constexpr char kDefaultBibleEmptyHint[] =
    "暂无详细设定，请优先依据作者梗概与题材赛道生成结构；只补全必要因果，不套入无关热门题材。";

// The story bible as planning reads it.
class PlanningBibleSource {
 public:
  virtual ~PlanningBibleSource() = default;
  // {"characters", "world_settings", "locations", "timeline_notes"}, each a
  // list of maps ("id", "name" or "event", "description"); nullopt when the
  // novel has no bible. Throws when the bible cannot be read.
  virtual std::optional<nlohmann::ordered_json> get_bible_by_novel(const std::string& novel_id) = 0;
};

// The process's installed bible port, or nullptr until the bible subsystem
// installs one (thread-safe).
std::shared_ptr<PlanningBibleSource> current_planning_bible_source();
void install_planning_bible_source(std::shared_ptr<PlanningBibleSource> source);

// The bible context record of the novel: an empty map without a bible, or
// without an installed port (then a warning is logged: the bible is not
// available in this build yet). Failures of the port are raised.
nlohmann::ordered_json get_bible_context(PlanningBibleSource* source, const std::string& novel_id);

// The context block of the prompts: 【世界观】, 【世界设定】, 【角色设定】,
// 【角色关系】, 【关键地点】, 【时间线事件】 where their sources are non-empty,
// joined by blank lines; "【世界观与人物】\n" + `empty_hint` when none is.
std::string format_bible_context(const nlohmann::ordered_json& context, int character_limit = 5,
                                 int location_limit = 5, bool include_ids = false,
                                 std::string_view empty_hint = kDefaultBibleEmptyHint);

// The first non-empty of "premise", "summary", "logline", "title", else a
// fixed request to keep to the bible.
std::string pick_premise_from_context(const nlohmann::ordered_json& context);

// The quality figures of a macro structure ({"parts": [...]}). Throws
// std::invalid_argument when a part, volume or act is not a map.
nlohmann::ordered_json evaluate_macro_plan_quality(
    const nlohmann::ordered_json& structure, const nlohmann::ordered_json& bible_context,
    const std::optional<StructurePreference>& preference);

}  // namespace vellumor::application
