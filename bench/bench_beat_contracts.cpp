// Beat contracts and the wuxia checks, per chapter: serialising 200 beats
// with two cards each (target under 1 ms), merging 200 beats of 100 target
// words by the chapter's length (under 2 ms), and the wuxia checks on a
// 20k-character chapter (under 1 ms).

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "application/chapter_craft/services/beat_contracts.h"
#include "engine/pipelines/wuxia_rules.h"

namespace {

using vellumor::application::chapter_craft::Beat;
using vellumor::application::chapter_craft::EmotionBeatCard;

// Only the goal carries the index, so two cards made with different numbers differ in that one
// field and have nearly the same size.
std::shared_ptr<const EmotionBeatCard> card(int index) {
  auto result = std::make_shared<EmotionBeatCard>();
  result->goal = "夺回师门信物" + std::to_string(index);
  result->obstacle = "长老当众阻拦";
  result->active_action = "拔剑逼问";
  result->delta = "由忍转怒";
  result->emotion_gap = "敬重与愤怒";
  result->hook_delta = "信物上多了一道裂痕";
  result->sensory_anchor = "檀香混着血腥气";
  result->forbidden_drift = "不得突然原谅";
  return result;
}

// The index varies the description, the focus (even beats are action, odd ones dialogue), the
// character id and the card numbers; the other fields repeat from beat to beat. A count of zero
// gives an empty vector.
std::vector<Beat> chapter_beats(int count, int target_words) {
  std::vector<Beat> beats;
  for (int index = 0; index < count; ++index) {
    Beat beat;
    beat.description = "【章纲节选·须落实】第" + std::to_string(index) +
                       "拍\n林舟与沈青在藏经阁外对峙，夜雨未歇。";
    beat.target_words = target_words;
    beat.focus = index % 2 == 0 ? "action" : "dialogue";
    beat.expansion_hints = {"雨声", "灯影"};
    beat.scene_goal = "逼出真相";
    beat.pov = "林舟";
    beat.cast_refs = {"林舟", "沈青"};
    beat.location_refs = {"藏经阁"};
    beat.prop_refs = {"玉佩"};
    // The nested braces build a JSON value: a pair that starts with a string becomes a key and its
    // value, while the list under refs stays an array because its two elements are objects. The
    // modulo keeps the character ids within c-0 to c-6.
    beat.entity_manifest = {{"novel_id", "n1"},
                            {"chapter_number", 12},
                            {"refs",
                             {{{"kind", "character"}, {"id", "c-" + std::to_string(index % 7)}},
                              {{"kind", "location"}, {"id", "loc-1"}}}}};
    beat.visible_action = "林舟拔剑";
    beat.conflict = "沈青不肯开口";
    beat.delta = "信任出现裂痕";
    beat.handoff_to_next = "远处钟声响起";
    beat.must_include = {"玉佩"};
    beat.must_not_include = {"现代用语"};
    beat.card_prompt_block = "情绪卡：敬重与愤怒之间";
    beat.emotion_beat_card = card(index);
    // The first entry is the same shared card as emotion_beat_card, not a copy, so a beat holds
    // two distinct cards. Beat 3 gets cards 3 and 1003; the offset of 1000 keeps the second set of
    // numbers clear of the first for any count up to 1000.
    beat.emotion_beat_cards = {beat.emotion_beat_card, card(index + 1000)};
    beats.push_back(std::move(beat));
  }
  return beats;
}

void BM_SerializeBeats200TwoCards(benchmark::State& state) {
  // The beats are built before the loop, so the timing covers the serialisation and not the making
  // of strings and cards.
  const auto beats = chapter_beats(200, 100);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vellumor::application::chapter_craft::serialize_beats_for_shared_state(beats));
}
BENCHMARK(BM_SerializeBeats200TwoCards)->Unit(benchmark::kMillisecond);

void BM_MergeBeatsByTarget200x100(benchmark::State& state) {
  const auto beats = chapter_beats(200, 100);
  for (auto _ : state) {
    // The chapter length passed in equals the sum of the beats' own targets, 200 beats of 100
    // words making 20000.
    benchmark::DoNotOptimize(
        vellumor::application::chapter_craft::merge_beats_by_target(beats, 200 * 100));
  }
}
BENCHMARK(BM_MergeBeatsByTarget200x100)->Unit(benchmark::kMillisecond);

std::string wuxia_chapter(std::size_t characters) {
  const std::string paragraphs[] = {
      "林舟一招“回风拂柳”递出，剑尖在沈青肩头三寸处停住。",
      "“你这一招，是从哪里学来的？”沈青冷冷问道。",
      "山门外松涛阵阵，藏经阁的灯一盏一盏灭了下去。",
      "老僧合十不语，袖中却隐约透出一缕药香。",
  };
  std::string text;
  std::size_t count = 0;
  for (std::size_t index = 0; count < characters; ++index) {
    const std::string& paragraph = paragraphs[index % 4];
    text += paragraph;
    text += "\n";
    // Each character in these paragraphs takes three bytes in UTF-8, so a third of the size is the
    // exact character count, and the 1 stands for the newline. The first paragraph is 26
    // characters and adds 27. The loop stops once the count reaches the request, so the text may
    // run over by part of one paragraph.
    count += paragraph.size() / 3 + 1;
  }
  return text;
}

void BM_WuxiaChecks20k(benchmark::State& state) {
  const std::string text = wuxia_chapter(20000);
  for (auto _ : state)
    benchmark::DoNotOptimize(vellumor::engine::pipelines::wuxia_violations(text));
}
BENCHMARK(BM_WuxiaChecks20k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
