/*
 * Places a chapter in one of four story phases by its share of the book's length and writes the
 * directive text for that phase. The book's length is a known total or an estimate from the story
 * nodes; dividing the chapter number by it gives the progress that the thresholds classify. The
 * phase's directive from the prompt registry is followed by a progress footer and, in the last two
 * phases, a line with the chapters remaining. Thresholds are loaded separately and passed in with
 * the request. Failed threshold loading and length estimation fall back to usable values, whereas
 * errors from reading directives reach the caller.
 */
#include "application/chapter_craft/services/context/lifecycle_phases.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/whole_message.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::chapter_craft {

namespace {

using OrderedJson = nlohmann::ordered_json;

auto& lifecycle_log() {
  static auto log = logging::get_logger("application.engine.context.lifecycle");
  return log;
}

// Each key must also exist in the default thresholds, because bound_of falls back to a lookup
// there that throws on an unknown key.
constexpr const char* kPhaseKeys[] = {"opening", "development", "convergence", "finale"};
// The built-in lines must themselves be valid for format_remaining_template, since their
// formatting is the last resort and nothing in extra_line catches an error from it.
constexpr char kConvergenceExtra[] = "剩余约 {remaining} 章完成收束，时间紧迫。\n";
constexpr char kFinaleExtra[] = "剩余约 {remaining} 章，这是最后的冲刺。\n";

infrastructure::prompts::PromptRegistry& registry_or_default(
    infrastructure::prompts::PromptRegistry* registry) {
  return registry != nullptr ? *registry : infrastructure::prompts::get_prompt_registry();
}

// Allows a partial threshold map: a missing bound takes its default.
double bound_of(const PhaseThresholds& thresholds, const char* key) {
  const auto found = thresholds.find(key);
  return found != thresholds.end() ? found->second : default_phase_thresholds().at(key);
}

// A bound as a number; a numeric text counts (a data file may quote it).
double threshold_number(const OrderedJson& value, const char* key) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t used = 0;
    const double number = std::stod(text, &used);
    // The whole text must be consumed, so "0.25" is accepted while "0.25x" stops after four of
    // five characters and is rejected. Text with no leading number makes stod itself throw.
    if (used == text.size()) return number;
  }
  throw std::invalid_argument(std::string("阈值不是数字: ") + key);
}

std::string thresholds_text(const PhaseThresholds& thresholds) {
  std::string out = "{";
  for (const char* key : kPhaseKeys) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("'{}': {}", key, bound_of(thresholds, key));
  }
  return out + "}";
}

// The node's extra template formatted, or the built-in line when the node has
// none or its template cannot be formatted.
std::string extra_line(infrastructure::prompts::PromptRegistry& registry,
                       const std::string& node_key, const char* field, const char* builtin,
                       int remaining) {
  const OrderedJson configured = registry.get_field(node_key, field, nullptr);
  if (configured.is_string() && !configured.get<std::string>().empty()) {
    // A faulty configured template costs only its own wording: the error is logged and the
    // built-in line below is used instead.
    try {
      return format_remaining_template(configured.get<std::string>(), remaining);
    } catch (const std::invalid_argument& error) {
      VLOG_WARN(lifecycle_log(), "沙漏附加行 {} 无法格式化，使用内置文本: {}", field, error.what());
    }
  }
  return format_remaining_template(builtin, remaining);
}

}  // namespace

const PhaseThresholds& default_phase_thresholds() {
  // The values are exclusive upper bounds on progress, from 0 to 1. With these, a chapter at
  // exactly 0.25 is already in development.
  static const PhaseThresholds kDefaults = {
      {"opening", 0.25}, {"development", 0.75}, {"convergence", 0.9}, {"finale", 1.01}};
  return kDefaults;
}

int estimate_total_chapters(domain::StoryNodeRepository* story_nodes, const std::string& novel_id) {
  if (story_nodes == nullptr) return 100;
  try {
    const auto nodes = story_nodes->get_by_novel(novel_id);
    if (nodes.empty()) return 100;
    // Three sources of the length are gathered in one pass and ranked afterwards: the furthest
    // planned end of a part, then the sum of the parts' suggested counts, then a projection from
    // the highest existing chapter. Missing or non-positive values are ignored.
    int last_part_end = 0;
    int suggested_sum = 0;
    int highest_chapter = 0;
    bool has_chapters = false;
    for (const auto& node : nodes) {
      if (node.node_type == domain::NodeType::kPart) {
        if (node.chapter_end && *node.chapter_end > 0)
          last_part_end = std::max(last_part_end, *node.chapter_end);
        if (node.suggested_chapter_count && *node.suggested_chapter_count > 0) {
          suggested_sum += *node.suggested_chapter_count;
        }
      } else if (node.node_type == domain::NodeType::kChapter) {
        has_chapters = true;
        highest_chapter = std::max(highest_chapter, node.number);
      }
    }
    if (last_part_end > 0) return last_part_end;
    if (suggested_sum > 0) return suggested_sum;
    if (has_chapters && highest_chapter > 0) {
      // Keeps the end at least ten chapters ahead of what exists: 20 chapters give max(24, 30) =
      // 30, and 100 give max(120, 110) = 120.
      return std::max(static_cast<int>(std::floor(highest_chapter * 1.2)), highest_chapter + 10);
    }
    return 100;
  } catch (const std::exception& error) {
    VLOG_WARN(lifecycle_log(), "估算总章节数失败: {}", text::error_text(error));
    return 100;
  }
}

PhaseThresholds load_phase_thresholds(infrastructure::prompts::PromptRegistry* registry,
                                      const std::string& node_key) {
  // Starts from the defaults and overwrites key by key. If a value cannot be parsed, the loop
  // stops but the keys already stored keep their configured values: a good "opening" survives a
  // malformed "development".
  PhaseThresholds thresholds = default_phase_thresholds();
  try {
    const OrderedJson configured =
        registry_or_default(registry).get_field(node_key, "_phase_thresholds", nullptr);
    if (configured.is_object()) {
      for (const char* key : kPhaseKeys) {
        const auto found = configured.find(key);
        if (found == configured.end()) continue;
        const double value = threshold_number(*found, key);
        // A number outside this range is skipped without an error, and that key keeps its default.
        if (value >= 0.0 && value <= 1.01) thresholds[key] = value;
      }
      VLOG_INFO(lifecycle_log(), "沙漏阶段阈值已从配置加载: {}", thresholds_text(thresholds));
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(lifecycle_log(), "加载沙漏阶段阈值失败，使用默认值: {}", text::error_text(error));
  }
  return thresholds;
}

domain::StoryPhase classify_phase(double progress, const PhaseThresholds& thresholds) {
  if (progress < bound_of(thresholds, "opening")) return domain::StoryPhase::kOpening;
  if (progress < bound_of(thresholds, "development")) return domain::StoryPhase::kDevelopment;
  if (progress < bound_of(thresholds, "convergence")) return domain::StoryPhase::kConvergence;
  // Everything at or beyond the convergence bound is finale, including progress above 1 when the
  // book outgrows its estimated length.
  return domain::StoryPhase::kFinale;
}

std::map<domain::StoryPhase, std::string> get_phase_directives(
    infrastructure::prompts::PromptRegistry* registry, const std::string& node_key) {
  std::map<domain::StoryPhase, std::string> directives;
  const OrderedJson configured =
      registry_or_default(registry).get_field(node_key, "_directives", nullptr);
  if (!configured.is_object() || configured.empty()) {
    VLOG_WARN(lifecycle_log(), "沙漏阶段指令未找到 (id={})，使用空指令", node_key);
    return directives;
  }
  static const std::pair<const char*, domain::StoryPhase> kNames[] = {
      {"OPENING", domain::StoryPhase::kOpening},
      {"DEVELOPMENT", domain::StoryPhase::kDevelopment},
      {"CONVERGENCE", domain::StoryPhase::kConvergence},
      {"FINALE", domain::StoryPhase::kFinale}};
  for (const auto& [key, value] : configured.items()) {
    // Names must match exactly, in upper case; others are skipped, and a phase without an entry is
    // simply absent from the map. The capture with an initialiser is there because C++ before
    // C++20 does not let a lambda capture a structured binding directly.
    const auto named = std::find_if(std::begin(kNames), std::end(kNames),
                                    [&key = key](const auto& entry) { return key == entry.first; });
    if (named == std::end(kNames)) {
      VLOG_DEBUG(lifecycle_log(), "未知阶段 key={}，跳过", key);
      continue;
    }
    directives[named->second] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return directives;
}

std::string format_remaining_template(const std::string& pattern, int remaining) {
  std::string out;
  out.reserve(pattern.size() + 8);
  constexpr std::string_view kPlaceholder = "{remaining}";
  for (std::size_t at = 0; at < pattern.size();) {
    const char c = pattern[at];
    if (c == '{') {
      // The doubled brace is tested before the placeholder, so "{{remaining}}" comes out as the
      // literal text "{remaining}" and not as a number. A single brace that starts no placeholder
      // is an error.
      if (at + 1 < pattern.size() && pattern[at + 1] == '{') {
        out += '{';
        at += 2;
      } else if (pattern.compare(at, kPlaceholder.size(), kPlaceholder) == 0) {
        out += std::to_string(remaining);
        at += kPlaceholder.size();
      } else {
        throw std::invalid_argument("模板含未知占位符或不成对的花括号（位置 " + std::to_string(at) +
                                    "）");
      }
    } else if (c == '}') {
      if (at + 1 < pattern.size() && pattern[at + 1] == '}') {
        out += '}';
        at += 2;
      } else {
        throw std::invalid_argument("模板含不成对的花括号（位置 " + std::to_string(at) + "）");
      }
    } else {
      out += c;
      ++at;
    }
  }
  return out;
}

std::string build_lifecycle_directive(const LifecycleDirectiveRequest& request) {
  auto& registry = registry_or_default(request.registry);
  // A known total wins and spares the repository read; zero or less means unknown. Chapter 45 of
  // 50 gives a progress of 0.9, which under the default bounds is finale with 5 chapters
  // remaining.
  const int total = request.known_total_chapters > 0
                        ? request.known_total_chapters
                        : estimate_total_chapters(request.story_nodes, request.novel_id);
  const double progress = static_cast<double>(request.chapter_number) / std::max(total, 1);
  const domain::StoryPhase phase = classify_phase(progress, request.thresholds);
  const auto directives = get_phase_directives(&registry, request.node_key);
  const auto directive = directives.find(phase);

  // A phase without a directive leaves this part empty, but the progress footer is still written.
  std::string text = directive != directives.end() ? directive->second : std::string();
  text += "\n\n";
  text += "——\n";
  text += fmt::format("全局进度：第 {} 章 / 约 {} 章 ({:.0f}%)\n", request.chapter_number, total,
                      progress * 100);
  text += fmt::format("当前阶段：{}\n", domain::to_text(phase));
  const int remaining = total - request.chapter_number;
  if (phase == domain::StoryPhase::kConvergence) {
    text +=
        extra_line(registry, request.node_key, "_convergence_extra", kConvergenceExtra, remaining);
  } else if (phase == domain::StoryPhase::kFinale) {
    text += extra_line(registry, request.node_key, "_finale_extra", kFinaleExtra, remaining);
  }
  return text;
}

}  // namespace vellumor::application::chapter_craft
