#pragma once

#include <string>

namespace vellumor::application::chapter_craft::rules {

// Checks a chapter's last two or three paragraphs for stock endings and
// returns advice for rewriting them; changes no text. Its seven patterns are
// compiled once per process. Safe on any thread.
class FinaleEnhancer {
 public:
  FinaleEnhancer();

  // "尾段AI味检测通过，无需净化。" when no ending pattern matches, otherwise
  // the advice block (with the outline's expected ending when given).
  std::string enhance_finale(const std::string& finale_text,
                             const std::string& expected_ending = "") const;
};

// The process-wide enhancer, created on first use.
const FinaleEnhancer& get_finale_enhancer();

}  // namespace vellumor::application::chapter_craft::rules
