#pragma once

#include <array>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The context quota: four layers of prompt material kept within a character
// budget by cutting the outer layers first. T0 (behaviour protocol and core
// constraints) is never cut; T3 (outline and beats) is cut first.
namespace vellumor::application::chapter_craft::rules {

struct ContextLayer {
  std::string name;
  int tier = 0;  // 0..3
  std::string content;
  int max_chars = 0;
  bool compressible = true;
  bool compressed = false;

  int current_chars() const;   // code points of the content
  double utilization() const;  // current / max, 0.0 for a max of 0 or less
};

constexpr int kTotalBudget = 8500;

// The quota and its layers. Thread-safe: every operation holds `mu_`. A
// shared compressor holds whatever its callers last set; a build that needs
// statistics of its own loads a compressor of its own.
class DynamicStateCompressor {
 public:
  explicit DynamicStateCompressor(int total_budget = kTotalBudget);
  DynamicStateCompressor(const DynamicStateCompressor&) = delete;
  DynamicStateCompressor& operator=(const DynamicStateCompressor&) = delete;

  // Sets the layer's content and clears its compressed flag; a tier outside
  // 0..3 is ignored.
  void set_content(int tier, std::string content);
  int get_total_chars() const;
  double get_utilization() const;
  // Whether the total fits the budget after cutting the compressible layers
  // (T3, T2, T1) to 70% of their maximum as far as needed; false without
  // any change when it already fitted.
  bool compress_if_needed();
  // Compresses when needed and returns the layers with their headings.
  std::string build_final_context();
  // total_budget, total_chars, utilization and per tier "T0".."T3" the
  // layer's name, chars, max, utilization, compressed and compressible.
  nlohmann::ordered_json get_stats() const;
  // A copy of one layer. REQUIRES: 0 <= tier <= 3.
  ContextLayer layer(int tier) const;

 private:
  int total_chars_locked() const;
  bool compress_locked();

  const int total_budget_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::array<ContextLayer, 4> layers_;
};

// The process-wide compressor (budget 8500), created on first use.
DynamicStateCompressor& get_dynamic_state_compressor();

}  // namespace vellumor::application::chapter_craft::rules
