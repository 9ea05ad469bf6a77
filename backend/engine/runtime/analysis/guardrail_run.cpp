/*
 * Runs a chapter text through the quality guardrail and turns the outcome into one JSON map of
 * overall score, pass mark, dimensions and violations. The input is built in stages: masks from
 * the profile source, name-only masks from the cast graph, the names found in the text, and a
 * scene description derived from those names. A source that fails to load is logged and leaves a
 * thinner input, while a failure of the guardrail itself is logged and rethrown. An ordinary
 * report goes through the converter; a chapter blocked in enforce mode gets a map of the same
 * shape built from the exception.
 */
#include "engine/runtime/analysis/guardrail_run.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/analysis/violation_severity.h"
#include "application/cast/cast_service.h"
#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/value_text.h"
#include "domain/bible/bible_entries.h"
#include "engine/core/character/character_mask.h"
#include "engine/runtime/guardrails/quality_guardrail.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::analysis {
namespace {

using Json = nlohmann::ordered_json;

// Names reach this cap longest first, so the shortest ones are dropped when more than 32 are
// found.
constexpr std::size_t kMaxNames = 32;
// The viewpoint character is looked up again after this cut, because a short name may fall outside
// the first 24.
constexpr std::size_t kMaxPresent = 24;

auto guardrail_run_log() {
  static auto instance = logging::get_logger("analysis.guardrail");
  return instance;
}

struct DimensionMeta {
  const char* key;
  const char* name;
  double weight;  // display only
  // A pointer to member lets one loop read a different score field for each row of the table.
  double guardrails::QualityReport::*score;
};

// Row order here is the order of the dimensions in the output. The weights add up to 1.0 but are
// merely copied out; the overall score is taken from the report as it is, so editing a weight
// changes no score.
constexpr DimensionMeta kDimensionMeta[] = {
    {"language_style", "语言风格", 0.25, &guardrails::QualityReport::language_style_score},
    {"character_consistency", "角色一致性", 0.25,
     &guardrails::QualityReport::character_consistency_score},
    {"plot_density", "情节密度", 0.2, &guardrails::QualityReport::plot_density_score},
    {"naming", "命名", 0.05, &guardrails::QualityReport::naming_score},
    {"viewpoint", "视角", 0.1, &guardrails::QualityReport::viewpoint_score},
    {"rhythm", "节奏", 0.15, &guardrails::QualityReport::rhythm_score},
};

// Exact ties go to the even digit: 0.0625 becomes 0.062, not 0.063.
double three(double value) { return text::round_half_even(value, 3); }

// A missing severity and an explicit null are treated alike: both take the caller's default before
// normalisation. Report rows default to "info", rows from a blocked chapter to "error".
Json violation_row(const Json& violation, const char* missing_severity) {
  auto severity = violation.find("severity");
  Json label_input =
      severity == violation.end() || severity->is_null() ? Json(missing_severity) : *severity;
  return Json{
      {"dimension", json_fields::plain_field(violation, "dimension")},
      {"type", json_fields::plain_field(violation, "type")},
      {"severity", application::normalize_violation_severity_for_api(nlohmann::json(label_input))},
      {"description", json_fields::plain_field(violation, "description")},
      {"original", json_fields::plain_field(violation, "original")},
      {"suggestion", json_fields::plain_field(violation, "suggestion")},
      {"character", json_fields::plain_field(violation, "character")}};
}

// Cast names found in the text, longest first (equal lengths in cast order),
// each once.
std::vector<std::string> names_in_text(const std::vector<std::string>& cast_names,
                                       const std::string& text) {
  // This is a plain substring search, so a name inside a longer one counts as found: a text
  // holding just 李明月 matches both 李明月 and 李明 when the cast has both.
  std::vector<std::string> found;
  for (const auto& name : cast_names) {
    if (name.empty() || text.find(name) == std::string::npos) continue;
    if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
  }
  // Length is counted in code points because bytes would favour Chinese names: 李明 is 6 bytes in
  // UTF-8 but 2 characters, while Anna is 4 of each. The stable sort keeps cast order among
  // equals.
  std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return text::code_point_length(a) > text::code_point_length(b);
  });
  return found;
}

}  // namespace

Json quality_report_to_snapshot_dict(const guardrails::QualityReport& report) {
  Json dimensions = Json::array();
  for (const auto& meta : kDimensionMeta) {
    dimensions.push_back(Json{{"name", meta.name},
                              {"key", meta.key},
                              {"score", three(report.*meta.score)},
                              {"weight", meta.weight}});
  }
  Json violations = Json::array();
  for (const auto& violation : report.all_violations)
    violations.push_back(violation_row(violation, "info"));
  return Json{{"overall_score", three(report.overall_score)},
              {"passed", report.passed},
              {"dimensions", std::move(dimensions)},
              {"violations", std::move(violations)}};
}

CharacterMask mask_of_bible_character(const domain::bible::Character& character) {
  const domain::bible::CharacterProfile& profile = character.profile;
  Json dict{{"character_id", character.character_id().value()},
            {"name", character.name},
            {"core_belief", profile.core_belief},
            {"moral_taboos", profile.moral_taboos}};
  // A profile that is not an object is replaced by an empty one, so the key lookups and the
  // assignment below work on an object. An existing "style" wins over "voice_style", even when it
  // is empty.
  Json voice = profile.voice_profile.is_object() ? profile.voice_profile : Json::object();
  if (!voice.contains("style") && voice.contains("voice_style"))
    voice["style"] = voice["voice_style"];
  dict["voice_profile"] = std::move(voice);
  Json wounds = Json::array();
  for (const auto& wound : profile.active_wounds) {
    Json entry = Json::object();
    for (const auto& [key, value] : wound) entry[key] = value;
    wounds.push_back(std::move(entry));
  }
  dict["active_wounds"] = std::move(wounds);
  return CharacterMask::from_character_dict(dict, 0);
}

GuardrailRun::GuardrailRun(std::shared_ptr<application::CastService> cast_service,
                           GuardrailFactory guardrail_factory, ProfileSource profiles)
    : cast_service_(std::move(cast_service)),
      guardrail_factory_(std::move(guardrail_factory)),
      profiles_(std::move(profiles)) {}

Json GuardrailRun::run_guardrail_sync(const GuardrailRunRequest& request) const {
  try {
    // An unset factory and a factory that returns null end in the same exception, which the outer
    // handler logs and passes on.
    auto guardrail = guardrail_factory_ ? guardrail_factory_() : nullptr;
    if (!guardrail) throw std::runtime_error("质量护栏不可用");

    guardrails::QualityCheckInput input;
    input.text = request.text;
    input.chapter_goal = request.chapter_goal;
    input.era = request.era;
    input.scene_type = request.scene_type;

    std::vector<std::string> cast_names;
    guardrails::MaskMap masks;
    // The bible's profiles first: judging its characters as bare names
    // would call a fully written cast a placeholder.
    if (profiles_) {
      try {
        for (auto& mask : profiles_(request.novel_id)) {
          if (mask.name.empty()) continue;
          auto same = std::find_if(masks.begin(), masks.end(),
                                   [&](const auto& entry) { return entry.first == mask.name; });
          // The first profile with a given name wins. Names and masks are added in pairs here, so
          // both lists have the same length when this block ends.
          if (same != masks.end()) continue;
          cast_names.push_back(mask.name);
          masks.emplace_back(mask.name, std::move(mask));
        }
      } catch (const std::exception& error) {
        VLOG_WARN(guardrail_run_log(), "读取人设失败，护栏只按姓名核验 novel={}: {}",
                  request.novel_id, error.what());
      }
    }
    // Entries before this index come from profiles, entries after it from the cast graph. It
    // guards the profiles against replacement below and is the length both lists return to if the
    // cast cannot be read.
    const std::size_t profiled = masks.size();
    try {
      if (!cast_service_) throw std::runtime_error("角色服务不可用");
      for (const auto& character : cast_service_->get_cast_graph(request.novel_id).characters) {
        if (std::any_of(masks.begin(), masks.begin() + static_cast<std::ptrdiff_t>(profiled),
                        [&](const auto& entry) { return entry.first == character.name; })) {
          continue;
        }
        CharacterMask mask;
        mask.character_id = character.id;
        mask.name = character.name;
        cast_names.push_back(character.name);
        // Among name-only masks the later character of the same name replaces the earlier. The
        // name may then stand twice in cast_names, which is harmless because names_in_text drops
        // repeats and empty names.
        auto same = std::find_if(masks.begin(), masks.end(),
                                 [&](const auto& entry) { return entry.first == character.name; });
        if (same != masks.end()) {
          same->second = std::move(mask);
        } else {
          masks.emplace_back(character.name, std::move(mask));
        }
      }
    } catch (const std::exception& error) {
      VLOG_WARN(guardrail_run_log(), "读取角色失败，护栏不带人设运行 novel={}: {}",
                request.novel_id, error.what());
      // Cutting both lists back discards a half-read cast, so the guardrail sees either the whole
      // cast or the profiles alone.
      masks.resize(profiled);
      cast_names.resize(profiled);
    }
    if (!masks.empty()) input.character_masks = std::move(masks);

    // The search runs even when the request brings its own names, since the scene description
    // below is built from the names found.
    std::vector<std::string> found = names_in_text(cast_names, request.text);
    // An empty list in the request counts as absent and falls back to the names found in the text.
    if (request.character_names && !request.character_names->empty()) {
      input.character_names = request.character_names;
    } else if (!found.empty()) {
      input.character_names = std::vector<std::string>(
          found.begin(), found.begin() + std::min(found.size(), kMaxNames));
    }

    // The scene description needs at least two names from the text. The viewpoint is taken to be
    // the name that appears first.
    if (found.size() >= 2) {
      std::string viewpoint;
      std::size_t earliest = std::string::npos;
      for (const auto& name : found) {
        std::size_t at = request.text.find(name);
        // The strict comparison settles ties for the longer name: if the text opens with 李明月, both
        // 李明月 and 李明 are at position 0, and the longer one, visited first, stays.
        if (at < earliest) {
          earliest = at;
          viewpoint = name;
        }
      }
      std::vector<std::string> present(found.begin(),
                                       found.begin() + std::min(found.size(), kMaxPresent));
      // If the viewpoint's name was cut from the list, the scene description is left unset rather
      // than naming a viewpoint who is not among those present.
      if (std::find(present.begin(), present.end(), viewpoint) != present.end()) {
        input.scene_info = nlohmann::json{{"viewpoint_character", viewpoint},
                                          {"characters_present", present},
                                          {"key_event", ""},
                                          {"information_asymmetry", nlohmann::json::object()}};
      }
    }

    if (request.mode != "enforce") return quality_report_to_snapshot_dict(guardrail->advise(input));
    // A quality violation is an expected answer in enforce mode and becomes a result; other
    // exceptions pass on to the outer handler.
    try {
      return quality_report_to_snapshot_dict(guardrail->enforce(input));
    } catch (const guardrails::QualityViolationError& error) {
      Json violations = Json::array();
      for (const auto& violation : error.violations()) {
        if (violation.is_object()) {
          Json row = violation_row(violation, "error");
          // A violation without a description key is dumped whole so its content still reaches the
          // reader. A description that is present but empty stays empty.
          if (row["description"].get<std::string>().empty() && !violation.contains("description")) {
            row["description"] = violation.dump();
          }
          violations.push_back(std::move(row));
        } else {
          violations.push_back(
              Json{{"dimension", ""},
                   {"type", ""},
                   {"severity", "error"},
                   {"description",
                    violation.is_string() ? violation.get<std::string>() : violation.dump()},
                   {"original", ""},
                   {"suggestion", ""},
                   {"character", ""}});
        }
      }
      // The dimension list stays empty here: the blocked result is built from the exception's
      // overall score and violations.
      return Json{{"overall_score", three(error.overall_score())},
                  {"passed", false},
                  {"dimensions", Json::array()},
                  {"violations", std::move(violations)}};
    }
  } catch (const std::exception& error) {
    VLOG_WARN(guardrail_run_log(), "护栏执行失败 novel={} mode={}: {}", request.novel_id,
              request.mode, error.what());
    throw;
  }
}

Json GuardrailRun::run_guardrail_advise_sync(
    const std::string& novel_id, const std::string& text, const std::string& chapter_goal,
    std::optional<std::vector<std::string>> character_names, const std::string& era,
    const std::string& scene_type) const {
  // The request is filled by position, so these values must follow the field order of
  // GuardrailRunRequest. Several neighbours are strings, and a swap would still compile.
  return run_guardrail_sync(
      {novel_id, text, chapter_goal, std::move(character_names), era, scene_type, "advise"});
}

}  // namespace vellumor::engine::analysis
