#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Whether a plan a model wrote for a Chinese book is in Chinese. Only the
// plan's texts count, never its keys (those are the program's own words).
// Pure; any thread.
namespace vellumor::application {

// The author's warning for a plan whose texts are mostly not Chinese ("{what}
// 大部分不是中文（中文字符只占 12%），可能是模型没有按中文作答"); nullopt when
// they are Chinese or too few to judge. The caller adds what to do.
std::optional<std::string> plan_language_warning(const nlohmann::ordered_json& plan,
                                                 std::string_view what);

}  // namespace vellumor::application
