#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ai/invocation/continuation_registry.h"
#include "infrastructure/llm_json/json_string_scan.h"

// What a main-plot option is and how any model answer becomes exactly three
// complete options: normalised fields, defaults, and a main axis, opening
// pressure, drift guard and subline list completed from the book's fusion
// axis and target length.
namespace vellumor::application::planning::setup {

using OrderedJson = nlohmann::ordered_json;

// The model's main-plot output does not meet the contract.
class MainPlotSuggestionContractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kOptionsNotAList[] = "主线候选输出必须是数组";
inline constexpr char kTooFewOptions[] = "主线候选数量不足：需要至少 3 条有效方案";
inline constexpr char kOptionsUnparsable[] = "主线候选 JSON 解析失败或结构不符合合同";
inline constexpr char kDirectGenerationFailed[] =
    "主线候选生成失败：请检查模型输出或 Vellumor 模板";

// The first 5 entries of a model list as option records (non-objects skipped
// but counted for default ids and titles).
OrderedJson normalize_option_list(const OrderedJson& raw_options);
// Completes the options in place, the kind by place in the list; `ctx`
// supplies `target_chapters` and `fusion_axis`. Throws
// std::invalid_argument for a target text that spells no whole number.
void complete_option_architecture(OrderedJson& options, const OrderedJson& ctx);

// Exactly 3 options of an object holding `plot_options`, or of the list.
OrderedJson normalize_main_plot_options_data(const OrderedJson& raw_data, const OrderedJson& ctx);
// Exactly 3 options from model text; any failure is kOptionsUnparsable.
OrderedJson normalize_main_plot_options(const std::string& raw, const OrderedJson& ctx);

// The continuation "setup_main_plot_options": the 3 options of the accepted
// answer as `plot_options` and `plot_options_json`, for the output bindings.
domain::JsonMap setup_main_plot_options_handler(const invocation::ContinuationContext& context);
void register_setup_main_plot_continuation();

// Takes the next complete option object from a streamed buffer that holds
// `"plot_options": [`; returns the object and the buffer without it, or
// nullopt (the buffer unchanged). Each scan covers only the unparsed tail.
std::optional<std::pair<OrderedJson, std::string>> try_extract_next_plot_option(
    std::string_view buffer);

// The same extraction over a stream fed piece by piece, keeping its scan
// state between pieces so that the whole answer is scanned once. An object
// that does not parse stops extraction, as the buffer rule does.
class PlotOptionStreamExtractor {
 public:
  // The option objects the piece completes, in order.
  std::vector<OrderedJson> feed(std::string_view piece);

 private:
  std::string buffer_;
  std::size_t search_from_ = 0;  // where the key search resumes
  std::size_t scan_ = 0;         // next byte to scan inside the array
  bool in_array_ = false;
  llm_json::JsonStringScan strings_;
  bool stuck_ = false;
  int depth_ = 0;
  std::size_t object_start_ = 0;
};

}  // namespace vellumor::application::planning::setup
