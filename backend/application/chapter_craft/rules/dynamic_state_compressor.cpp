/*
 * Holds four tiers of prompt text and trims them towards a total budget counted in code points.
 * Callers set the tiers, then ask for the final context, which compresses first and then joins the
 * non-empty tiers under headings. Cuts overwrite the stored text, so what was removed is gone
 * until that tier is set again. The methods ending in _locked expect the caller to hold the mutex;
 * taking it again inside them would deadlock, as std::mutex is not recursive.
 */
#include "application/chapter_craft/rules/dynamic_state_compressor.h"

#include <cassert>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/rules_log.h"
#include "common/text/code_points.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

constexpr char kCompressedMark[] = "\n...(已压缩)";

// Each entry must stand at the index equal to its tier, because tiers are addressed by index while
// headings and statistics read the tier field. The four maxima add up to 8500, the same as
// kTotalBudget.
std::array<ContextLayer, 4> quota_default_layers() {
  return {{
      {"Anti-AI 行为协议 + 核心约束", 0, "", 2000, false, false},
      {"角色状态锁 + 声线指纹", 1, "", 1500, true, false},
      {"Bible 摘要 + 前情提要", 2, "", 3000, true, false},
      {"大纲 + 节拍表", 3, "", 2000, true, false},
  }};
}

double quota_ratio(int part, int whole) {
  // The cast prevents integer division: 4250 of 8500 gives 0.5, not 0.
  return whole > 0 ? static_cast<double>(part) / whole : 0.0;
}

}  // namespace

int ContextLayer::current_chars() const {
  return static_cast<int>(text::code_point_length(content));
}

double ContextLayer::utilization() const { return quota_ratio(current_chars(), max_chars); }

DynamicStateCompressor::DynamicStateCompressor(int total_budget)
    : total_budget_(total_budget), layers_(quota_default_layers()) {}

void DynamicStateCompressor::set_content(int tier, std::string content) {
  if (tier < 0 || tier > 3) return;
  std::lock_guard lock(mu_);
  layers_[tier].content = std::move(content);
  layers_[tier].compressed = false;
}

int DynamicStateCompressor::total_chars_locked() const {
  int total = 0;
  for (const auto& layer : layers_) total += layer.current_chars();
  return total;
}

int DynamicStateCompressor::get_total_chars() const {
  std::lock_guard lock(mu_);
  return total_chars_locked();
}

double DynamicStateCompressor::get_utilization() const {
  std::lock_guard lock(mu_);
  return quota_ratio(total_chars_locked(), total_budget_);
}

bool DynamicStateCompressor::compress_locked() {
  if (total_chars_locked() <= total_budget_) return false;
  for (int tier = 3; tier >= 0; --tier) {
    ContextLayer& layer = layers_[tier];
    if (layer.compressible && !layer.content.empty()) {
      // Cut against the layer's maximum, not its length.
      const int target = static_cast<int>(layer.max_chars * 0.7);
      // Applies even to a layer below its maximum: while the total is over budget, a T3 of 1500
      // characters is cut to 1400 (70% of 2000). The mark adds 9 more, giving 1409. Cutting that
      // layer again takes the same 1400 characters and yields the same text.
      if (layer.current_chars() > target) {
        layer.content =
            text::head(layer.content, static_cast<std::size_t>(target)) + kCompressedMark;
        layer.compressed = true;
        VLOG_INFO(rules_log(), "DynamicStateCompressor: 压缩 T{} 层 {} {} → {} 字符", tier,
                  layer.name, layer.current_chars(), target);
      }
    }
    // Recounted after each tier, marks included, so inner tiers stay whole once the outer cuts
    // suffice. Headings are not part of the count.
    if (total_chars_locked() <= total_budget_) return true;
  }
  // Reached when the cuts were not enough, for example when T0 alone holds 9000 characters against
  // a budget of 8500.
  return total_chars_locked() <= total_budget_;
}

bool DynamicStateCompressor::compress_if_needed() {
  std::lock_guard lock(mu_);
  return compress_locked();
}

std::string DynamicStateCompressor::build_final_context() {
  std::lock_guard lock(mu_);
  compress_locked();
  std::string context;
  for (const auto& layer : layers_) {
    if (layer.content.empty()) continue;
    // Separates only layers that are rendered; skipped empty ones leave no gap.
    if (!context.empty()) context += "\n\n";
    if (layer.tier == 0) {
      context += "━━━ " + layer.name + "（不可压缩）━━━";
    } else {
      context += "━━━ " + layer.name + (layer.compressed ? "（已压缩）" : "") + " ━━━";
    }
    context += '\n';
    context += layer.content;
  }
  return context;
}

nlohmann::ordered_json DynamicStateCompressor::get_stats() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json stats;
  const int total = total_chars_locked();
  stats["total_budget"] = total_budget_;
  stats["total_chars"] = total;
  stats["utilization"] = text::round_half_even(quota_ratio(total, total_budget_), 2);
  nlohmann::ordered_json layers = nlohmann::ordered_json::object();
  for (const auto& layer : layers_) {
    layers["T" + std::to_string(layer.tier)] = {
        {"name", layer.name},
        {"chars", layer.current_chars()},
        {"max", layer.max_chars},
        {"utilization", text::round_half_even(layer.utilization(), 2)},
        {"compressed", layer.compressed},
        {"compressible", layer.compressible},
    };
  }
  stats["layers"] = std::move(layers);
  return stats;
}

ContextLayer DynamicStateCompressor::layer(int tier) const {
  assert(tier >= 0 && tier <= 3 && "callers pass a tier of the quota");
  std::lock_guard lock(mu_);
  return layers_[tier];
}

DynamicStateCompressor& get_dynamic_state_compressor() {
  static DynamicStateCompressor compressor(kTotalBudget);
  return compressor;
}

}  // namespace vellumor::application::chapter_craft::rules
