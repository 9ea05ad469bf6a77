/*
 * Fills empty character anchors from descriptions, for one character or for a batch, and reports
 * what changed. A single extraction reads the bible, builds a seed, merges it and writes the
 * result back inside one run_exclusive call. The batch reads the bible once by itself to choose
 * characters, then hands on only their names, so each extraction works from a fresh read and not
 * from the batch's earlier copy. The batch gathers its stages and results in lists that one
 * closure turns into the answer at each exit.
 */
#include "application/character/psyche/psyche_sync.h"

#include <algorithm>
#include <set>

#include "application/bible/bible_service.h"
#include "application/character/psyche/psyche_seed.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::psyche {

namespace {

using nlohmann::ordered_json;

auto psyche_sync_log() {
  static auto instance = logging::get_logger("psyche.sync");
  return instance;
}

// Gives a reference either into `bible` or to one static empty array, so the bible must outlive
// the result. A section that is missing or not an array reads as empty, which lets callers loop
// over it or pass it to the bible write without checks.
const ordered_json& section(const ordered_json& bible, const char* key) {
  static const ordered_json kEmpty = ordered_json::array();
  const auto found = bible.find(key);
  return found != bible.end() && found->is_array() ? *found : kEmpty;
}

ordered_json design_phases() {
  return {
      "阶段0·前置：书目与 Bible 已存在（本接口不创建书目）。",
      "阶段1·校验：novels / bibles / bible_characters 可读。",
      "阶段2·定界：按 mode=all|gaps 决定要跑启发式同步的角色子集。",
      "阶段3·同步：逐角色从简介正则抽取仅填补空锚点，写回 Bible（与写章案卷同源，不调用模型）。",
      "阶段4·呈现：前端刷新 Bible 或重新打开案卷即可；若需引擎侧四维持久化，仍由全托管 / "
      "CharacterPsycheEngine 路径负责。"};
}

ordered_json stage(const std::string& id, const std::string& label, const char* status,
                   const std::string& detail) {
  return {{"id", id}, {"label", label}, {"status", status}, {"detail", detail}};
}

// The separator goes in only once text has been written: "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

}  // namespace

// `ok` is written as true whatever `refusal` holds, so a caller has to look at `refusal` first.
ordered_json ExtractOutcome::to_json() const {
  return {{"ok", true}, {"applied_keys", applied_keys}, {"warnings", warnings}};
}

ExtractOutcome extract_character_psyche(BibleService& bibles, const std::string& novel_id,
                                        const std::string& name) {
  ExtractOutcome outcome;
  bibles.run_exclusive(novel_id, [&] {
    const auto bible = bibles.get_bible_by_novel(novel_id);
    if (!bible) {
      outcome.refusal = ExtractRefusal::kBibleNotFound;
      return;
    }
    ordered_json characters = section(*bible, "characters");
    const auto target =
        std::find_if(characters.begin(), characters.end(),
                     [&](const ordered_json& item) { return item.value("name", "") == name; });
    if (target == characters.end()) {
      outcome.refusal = ExtractRefusal::kCharacterNotFound;
      return;
    }
    const ordered_json seed = build_psyche_seed(*target);
    if (seed.empty()) {
      outcome.warnings.emplace_back(kEmptySeedWarning);
      return;
    }
    PsycheMerge merge = merge_psyche_seed(*target, seed);
    // A non-empty seed can still leave nothing to apply, for instance when its voice profile
    // matches the stored one. Returning here spares the bible a write that changes nothing.
    if (merge.applied_keys.empty()) {
      outcome.warnings.emplace_back(kNothingMergedWarning);
      return;
    }
    const std::string target_id = target->value("id", "");
    for (auto& item : characters) {
      if (item.value("id", "") == target_id) item = merge.character;
    }
    try {
      bibles.update_bible(novel_id, characters, section(*bible, "world_settings"),
                          section(*bible, "locations"), section(*bible, "timeline_notes"),
                          section(*bible, "style_notes"));
    } catch (const std::exception& error) {
      VLOG_ERROR(psyche_sync_log(), "character heuristic sync 写 Bible 失败: {}",
                 vellumor::text::error_text(error));
      // Rethrown so that a batch can mark this character as failed. `applied_keys` is filled only
      // after the write has succeeded.
      throw;
    }
    outcome.applied_keys = std::move(merge.applied_keys);
  });
  return outcome;
}

ordered_json auto_fill_character_psyches(BibleService& bibles, bool novel_exists,
                                         const std::string& novel_id,
                                         const AutoFillRequest& request) {
  ordered_json stages = ordered_json::array();
  ordered_json results = ordered_json::array();
  std::vector<std::string> skipped;
  // Captures by reference, so each call packs what the lists hold at that moment; the early exits
  // return the stages gathered so far, with the failed one last.
  const auto answer = [&] {
    return ordered_json{{"design_phases", design_phases()},
                        {"stages", stages},
                        {"characters", results},
                        {"skipped_names", skipped}};
  };
  if (!novel_exists) {
    stages.push_back(stage("p1", "阶段1·书目校验", "error", "novel 不存在"));
    return answer();
  }
  stages.push_back(stage("p1", "阶段1·书目校验", "ok", "novel 存在"));
  const auto bible = bibles.get_bible_by_novel(novel_id);
  if (!bible) {
    stages.push_back(stage("p2", "阶段2·读取 Bible", "error", "Bible 不存在"));
    return answer();
  }

  std::vector<ordered_json> targets;
  std::string filter_detail;
  // A list that is given but holds only blank names selects nobody, while an absent list selects
  // every character.
  if (request.character_names) {
    std::set<std::string> wanted;
    for (const auto& name : *request.character_names) {
      if (auto trimmed = text::strip(name); !trimmed.empty()) wanted.insert(std::move(trimmed));
    }
    std::set<std::string> found;
    for (const auto& character : section(*bible, "characters")) {
      const std::string name = character.value("name", "");
      if (wanted.count(name) != 0) {
        targets.push_back(character);
        found.insert(name);
      }
    }
    std::vector<std::string> missing;
    for (const auto& name : wanted) {
      if (found.count(name) == 0) missing.push_back(name);
    }
    // With three names wanted and one character found for each of two, this reads "2 人命中名单；未找到："
    // and then the third name. The number counts characters, so two that share a name count twice.
    filter_detail = missing.empty() ? "名单内 " + std::to_string(targets.size()) + " 人"
                                    : std::to_string(targets.size()) + " 人命中名单；未找到：" +
                                          joined(missing, ", ");
  } else {
    for (const auto& character : section(*bible, "characters")) targets.push_back(character);
    filter_detail = "共 " + std::to_string(targets.size()) + " 位角色";
  }
  stages.push_back(stage("p2", "阶段2·读取 Bible", "ok", filter_detail));

  std::vector<std::string> to_run;
  for (const auto& character : targets) {
    const std::string name = character.value("name", "");
    // Only "gaps" consults needs_psyche_fill; with another mode each target is run, even one whose
    // anchors are all filled.
    if (request.mode == "gaps" && !needs_psyche_fill(character)) {
      skipped.push_back(name);
    } else {
      to_run.push_back(name);
    }
  }
  stages.push_back(stage("p3", "阶段3·定界（mode=" + request.mode + "）", "ok",
                         "将抽取 " + std::to_string(to_run.size()) + " 人，跳过 " +
                             std::to_string(skipped.size()) + " 人"));

  for (const auto& name : to_run) {
    const std::string stage_id = "p4_extract_" + name;
    const std::string label = "阶段4·同步 — " + name;
    // The try sits inside the loop so that one character's exception does not end the batch.
    try {
      const ExtractOutcome outcome = extract_character_psyche(bibles, novel_id, name);
      // The names were chosen outside run_exclusive, so the bible or the character may be gone by
      // now. A refusal is no exception and is reported here in the same shape as a failure.
      if (outcome.refusal != ExtractRefusal::kNone) {
        const std::string detail = outcome.refusal == ExtractRefusal::kBibleNotFound
                                       ? domain::bible_missing_message(novel_id)
                                       : domain::character_not_in_bible_message(name);
        stages.push_back(stage(stage_id, label, "error", detail));
        results.push_back({{"name", name},
                           {"ok", false},
                           {"applied_keys", ordered_json::array()},
                           {"warnings", ordered_json::array()},
                           {"error", detail}});
        continue;
      }
      stages.push_back(
          stage(stage_id, label, "ok",
                outcome.applied_keys.empty() ? "无字段变更" : joined(outcome.applied_keys, ",")));
      results.push_back({{"name", name},
                         {"ok", true},
                         {"applied_keys", outcome.applied_keys},
                         {"warnings", outcome.warnings},
                         {"error", ""}});
    } catch (const std::exception& error) {
      const std::string message = vellumor::text::error_text(error);
      stages.push_back(stage(stage_id, label, "error", text::head(message, 500)));
      results.push_back({{"name", name},
                         {"ok", false},
                         {"applied_keys", ordered_json::array()},
                         {"warnings", ordered_json::array()},
                         {"error", text::head(message, 2000)}});
    }
  }
  stages.push_back(stage("p5", "阶段5·收尾", "ok", "请前端刷新 Bible / 角色案卷"));
  return answer();
}

}  // namespace vellumor::application::psyche
