/*
 * Gathers the string values of a plan, measures how much of them is Chinese and returns a warning
 * when the share is below the threshold.
 */
#include "application/planning/plan_language.h"

#include <nlohmann/json.hpp>

#include "common/text/chinese_share.h"

namespace vellumor::application {

namespace {

void gather_texts(const nlohmann::ordered_json& value, std::string& into) {
  if (value.is_string()) {
    into += value.get_ref<const std::string&>();
    into += '\n';
  } else if (value.is_structured()) {
    // Iterating an object yields its values without the keys, which keeps keys out of the
    // measurement.
    for (const auto& child : value) gather_texts(child, into);
  }
}

}  // namespace

std::optional<std::string> plan_language_warning(const nlohmann::ordered_json& plan,
                                                 std::string_view what) {
  std::string texts;
  gather_texts(plan, texts);
  const auto share = text::chinese_share(texts);
  if (!share || *share >= text::kMostlyChineseShare) return std::nullopt;
  return text::not_chinese_warning(what, *share);
}

}  // namespace vellumor::application
