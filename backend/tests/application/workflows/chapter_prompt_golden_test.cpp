// The fixed Chinese texts of the chapter prompts, frozen against
// golden/chapter_prompt_texts.txt: one section per text, each headed by a
// line "@@ <name>". A wording change shows here and in the golden file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "application/workflows/chapter_prompt_texts.h"
#include "application/workflows/prose_discipline.h"

namespace vellumor::application::workflows {

// Every frozen text by name, in the golden file's order.
std::vector<std::pair<std::string, std::string>> frozen_prompt_texts() {
  // The fields are the tail state, the mood and the last moment. This anchor has a tense mood,
  // while the next has a state that extract_beat_tail_anchor's tests never expect, a neutral mood
  // and no last moment.
  BeatTailAnchor action{"动作中", "紧张", "他转身走了"};
  BeatTailAnchor other{"别的", "日常", ""};
  // Each name must be unique and have its own section in the golden file. A new text needs an
  // entry here and a section there, or the count check fails.
  return {
      {"name_rule", name_rule_block()},
      {"regeneration_guidance", regeneration_guidance_block("加强冲突")},
      {"opening_1", opening_tension_directive(1)},
      {"opening_2", opening_tension_directive(2)},
      {"opening_3", opening_tension_directive(3)},
      {"adjust_30", tension_adjustment_directive(30)},
      {"adjust_45", tension_adjustment_directive(45)},
      {"adjust_65", tension_adjustment_directive(65)},
      {"adjust_80", tension_adjustment_directive(80)},
      {"thrill_chapter_1",
       shuangwen_directive(1, std::nullopt, "大纲", std::nullopt, std::nullopt)},
      {"thrill_chapter_2",
       shuangwen_directive(2, std::nullopt, "大纲", std::nullopt, std::nullopt)},
      {"thrill_chapter_3",
       shuangwen_directive(3, std::nullopt, "大纲", std::nullopt, std::nullopt)},
      {"thrill_power_beat_0", shuangwen_directive(9, std::string("一招击败对手"), "", 0, 5)},
      {"thrill_face_slap_beat_2", shuangwen_directive(9, std::string("打脸"), "", 2, 5)},
      {"thrill_identity_beat_3", shuangwen_directive(9, std::string("身份"), "", 3, 5)},
      {"thrill_beat_4", shuangwen_directive(9, std::string("散步"), "", 4, 5)},
      {"continuity_unknown_anchor", continuity_rules(nullptr)},
      {"continuity_action_tense", continuity_rules(&action)},
      {"continuity_other", continuity_rules(&other)},
      {"transition_general", general_transition_guide(1, 4)},
      {"discipline", build_prose_discipline_block()},
      {"discipline_beat", build_prose_discipline_block(true, 600)},
      {"builtin_system", std::string(builtin_chapter_system_template())},
      {"builtin_user", std::string(builtin_chapter_user_template())},
  };
}

namespace {

// Splits the golden file into bodies by name. From "@@ a\nX\n@@ b\nY\n" it makes a → "X" and b →
// "Y". A file that can't be opened gives an empty map, which fails the count check instead of
// passing.
std::map<std::string, std::string> read_golden() {
  std::ifstream in(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "tests" /
                   "application" / "workflows" / "golden" / "chapter_prompt_texts.txt");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  std::map<std::string, std::string> sections;
  std::size_t at = text.find("@@ ");
  while (at != std::string::npos) {
    const std::size_t name_end = text.find('\n', at);
    // The newline is part of the search, so "@@ " in the middle of a body line doesn't start a
    // section.
    const std::size_t next = text.find("\n@@ ", name_end);
    const std::string name = text.substr(at + 3, name_end - at - 3);
    // A body ends before the newline that precedes the next header. The last one has no header
    // after it, so the file's closing newline is dropped instead.
    const std::size_t body_end =
        next == std::string::npos ? text.size() - 1 : next;  // the file ends in "\n"
    sections[name] = text.substr(name_end + 1, body_end - name_end - 1);
    // Steps over that newline, so the position is again on "@@" and the name starts three
    // characters on.
    at = next == std::string::npos ? next : next + 1;
  }
  return sections;
}

TEST(ChapterPromptGoldenTest, FixedTextsMatchTheGoldenFile) {
  const auto golden = read_golden();
  const auto texts = frozen_prompt_texts();
  // Catches a section that no text uses, which the loop below would not notice since it goes
  // through the texts.
  ASSERT_EQ(golden.size(), texts.size());
  for (const auto& [name, text] : texts) {
    const auto found = golden.find(name);
    // Must stop the test here, as the next line reads through the iterator.
    ASSERT_NE(found, golden.end()) << name;
    EXPECT_EQ(text, found->second) << name;
  }
}

}  // namespace
}  // namespace vellumor::application::workflows
