#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The macro structure (a list of parts with their volumes and acts) as the
// confirmation stores it. Pure functions.
namespace vellumor::application {

inline constexpr char kMinimalPlaceholderDescription[] =
    "系统生成的占位结构（可在审阅后于结构树中调整）";

// Thrown when a part, volume or act has no title, or is not a map.
class MacroStructureError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Flattened node maps in depth-first order, with the book-wide ids
// "part-{novel}-{n}", "volume-{novel}-{n}", "act-{novel}-{n}" (volumes and
// acts counted over the whole book), the running order index, and the
// parent's id. Writes each map's "number" into `structure`. Throws
// MacroStructureError.
// The chapters a planned act is to hold, as its preview shows them and act
// planning makes them: the skeleton's estimate, else the model's suggestion;
// nullopt without a whole count of at least 1.
std::optional<int> act_chapter_count(const nlohmann::ordered_json& act);

std::vector<nlohmann::ordered_json> flatten_structure_to_nodes(std::string_view novel_id,
                                                               nlohmann::ordered_json& structure);

// A non-empty list in which at least one part has a non-empty "volumes" list.
bool validate_macro_structure_completeness(const nlohmann::ordered_json& structure);

// The placeholder structure sized for the target (30 when 0 or absent, at
// least 1): parts "第p部", volumes "第v卷", acts "第a幕 · " + a fixed title.
nlohmann::ordered_json build_minimal_macro_structure(
    int target_chapters, std::string_view placeholder_description = kMinimalPlaceholderDescription);

}  // namespace vellumor::application
