/*
 * Builds a character from a three-part voice profile for each row and compares its complete psyche
 * text. The stored words normal, fast and slow become Chinese phrases, and a tempo already written
 * in free text passes through unchanged. An empty tempo leaves out its part together with the
 * separator before it.
 */
#include <gtest/gtest.h>

#include "application/chapter_craft/services/context/sources/cast_slots.h"
#include "domain/bible/bible_entries.h"

namespace vellumor::application::chapter_craft {
namespace {

// Fault: the stored tempo word showed through as 「声线结构:冷硬 / 短句 / normal」 in the author's
// context panel.
TEST(CharacterPsycheText, NamesTheSpeechTempoInChinese) {
  const struct {
    const char* tempo;
    const char* expected;
  } cases[] = {
      {"normal", "T0·声线结构:冷硬 / 短句 / 语速适中"},
      {"fast", "T0·声线结构:冷硬 / 短句 / 语速偏快"},
      {"slow", "T0·声线结构:冷硬 / 短句 / 语速偏慢"},
      {"一字一顿", "T0·声线结构:冷硬 / 短句 / 一字一顿"},
      {"", "T0·声线结构:冷硬 / 短句"},
  };
  for (const auto& c : cases) {
    domain::bible::CharacterProfile profile;
    profile.voice_profile = {
        {"style", "冷硬"}, {"sentence_pattern", "短句"}, {"speech_tempo", c.tempo}};
    const domain::bible::Character character(domain::CharacterId("c1"), "林舟", "主角，船夫", {},
                                             profile);
    EXPECT_EQ(character_psyche_text(character), c.expected) << c.tempo;
  }
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
