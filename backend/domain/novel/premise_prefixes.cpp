#include "domain/novel/premise_prefixes.h"

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::domain {

namespace {

constexpr std::string_view kStructureMarker = "【系统内部·叙事结构规划";

// Cuts everything up to and including the first blank line, then trims; a
// text without a blank line stays as it is.
std::string drop_first_paragraph(const std::string& text) {
  auto blank = text.find("\n\n");
  return blank == std::string::npos ? text : text::strip(text.substr(blank + 2));
}

}  // namespace

std::string strip_generated_premise_prefixes(std::optional<std::string_view> premise) {
  std::string text = premise ? text::strip(*premise) : std::string();
  if (text.find(kStructureMarker) != std::string::npos) text = drop_first_paragraph(text);
  if (text.rfind("【", 0) == 0) {
    const std::string head = text::head(text, 120);
    if (head.find("类型：") != std::string::npos ||
        head.find("世界观基调：") != std::string::npos) {
      text = drop_first_paragraph(text);
    }
  }
  return text;
}

}  // namespace vellumor::domain
