// Beat contracts: what merging keeps of each beat's writing contract, how a
// beat list is merged by the chapter's length, and the shared-state form.

#include "application/chapter_craft/services/beat_contracts.h"

#include <gtest/gtest.h>

namespace vellumor::application::chapter_craft {
namespace {

using json = nlohmann::ordered_json;

// Sets just three fields, so whatever a test does not assign stays at the default of Beat. An
// omitted focus is the empty text, which merges to "mixed" and serialises as "pacing".
Beat beat(std::string description, int target_words, std::string focus = "") {
  Beat result;
  result.description = std::move(description);
  result.target_words = target_words;
  result.focus = std::move(focus);
  return result;
}

// Builds a card whose three derived texts can be traced back to its goal. Obstacle, delta,
// hook_delta and sensory_anchor stay unset and show up as empty texts in the serialised form.
EmotionBeatCardPtr card(std::string goal) {
  auto result = std::make_shared<EmotionBeatCard>();
  result->active_action = goal + "·动作";
  result->emotion_gap = goal + "·落差";
  result->forbidden_drift = goal + "·禁漂";
  // The move has to come last, because the three lines above still read the goal.
  result->goal = std::move(goal);
  return result;
}

std::vector<int> targets(const std::vector<Beat>& beats) {
  std::vector<int> values;
  for (const auto& item : beats) values.push_back(item.target_words);
  return values;
}

TEST(BeatContractsTest, ObligationHeaderIsCleanedFromSubBeatButKeptWhenSerialised) {
  // The header tag and the rest of its line, up to and including the first line feed, are what
  // merging removes. The two list lines after it survive as the sub-beat.
  const std::string description = "【章纲节选·须落实】第三幕要点\n- 沈青夜探藏经阁\n- 撞见师父焚书";
  const Beat first = beat(description, 400, "action");
  const Beat second = beat("林舟在门外等候", 300, "action");

  const Beat merged = merge_two_beats(first, second);
  // ASSERT stops the test here, since the next line indexes the vector and would read past its end
  // if the size were wrong.
  ASSERT_EQ(merged.subbeat_descriptions.size(), 2u);
  EXPECT_EQ(merged.subbeat_descriptions[0], "- 沈青夜探藏经阁\n- 撞见师父焚书");
  // Each cleaned sub-beat gets one number. The first one contains a line feed, so "1. " stands
  // before its first line and its second list line follows unnumbered.
  EXPECT_EQ(merged.description,
            "本次一次性写完整章正文，覆盖以下连续节拍：\n"
            "1. - 沈青夜探藏经阁\n- 撞见师父焚书\n"
            "2. 林舟在门外等候\n"
            "以上节拍必须按顺序自然衔接，不要写成提纲或分标题。");

  // Serialising a single beat does not clean it: the shared state carries the description with its
  // header, exactly as it was set.
  EXPECT_EQ(serialize_beats_for_shared_state(std::vector<Beat>{first})[0]["description"],
            description);
}

TEST(BeatContractsTest, ObligationHeaderWithoutLineFeedCutsToTheEnd) {
  // With no line feed after the header there is no line end to cut at, so everything from the
  // header on goes and just the text in front of it, "前情", is left.
  const Beat only_header = beat("前情【章纲节选·须落实】只有标题", 100);
  // The second beat has an empty description and adds no sub-beat. With one sub-beat left, the
  // merged description is that text itself, without the numbered frame used for two or more.
  const Beat merged = merge_two_beats(only_header, beat("", 100));
  EXPECT_EQ(merged.subbeat_descriptions, std::vector<std::string>{"前情"});
  EXPECT_EQ(merged.description, "前情");
}

TEST(BeatContractsTest, FocusMergesToMixedUnlessBothAgree) {
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  };
  // Two empty focuses are equal but still give "mixed", so agreement counts only when the shared
  // focus is not empty.
  const Case cases[] = {
      {"dialogue", "dialogue", "dialogue"},
      {"dialogue", "", "mixed"},
      {"dialogue", "action", "mixed"},
      {"", "", "mixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "+" + c.b);
    EXPECT_EQ(merge_two_beats(beat("a", 1, c.a), beat("b", 1, c.b)).focus, c.merged);
  }
  // A serialised beat without a focus reads "pacing".
  EXPECT_EQ(serialize_beats_for_shared_state(std::vector<Beat>{beat("a", 1)})[0]["focus"],
            "pacing");
}

TEST(BeatContractsTest, OneCardHeldTwiceCountsOnce) {
  Beat first = beat("a", 300);
  const auto shared = card("夺回玉佩");
  first.emotion_beat_card = shared;
  // The same card is reachable three ways here, through the single pointer and twice through the
  // list, next to a null entry. All of that must come out as one card.
  first.emotion_beat_cards = {shared, nullptr, shared};
  Beat second = beat("b", 300);
  second.emotion_beat_card = card("护住师妹");

  const Beat merged = merge_two_beats(first, second);
  ASSERT_EQ(merged.emotion_beat_cards.size(), 2u);
  // Comparing the pointers checks identity: the merged beat shares the card object with the source
  // beat, so a later change to the card would be visible through both.
  EXPECT_EQ(merged.emotion_beat_cards[0], shared);
  EXPECT_EQ(merged.emotion_beat_card, shared);

  // The first entry shows that serialising an unmerged beat also removes the repeats and the null.
  // In the second, the flat fields such as active_action come from the first of the two cards.
  const json serialised = serialize_beats_for_shared_state(std::vector<Beat>{first, merged});
  EXPECT_EQ(serialised[0]["beat_cards"].size(), 1u);
  EXPECT_EQ(serialised[1]["beat_cards"].size(), 2u);
  EXPECT_EQ(serialised[1]["active_action"], "夺回玉佩·动作");
  EXPECT_EQ(serialised[1]["emotion_gap"], "夺回玉佩·落差");
  EXPECT_EQ(serialised[1]["forbidden_drift"], "夺回玉佩·禁漂");
  // Comparing the dumped text fixes the key order as well as the values, and shows that unset card
  // texts are written as empty strings and not left out.
  EXPECT_EQ(
      serialised[1]["beat_cards"][1].dump(),
      R"({"goal":"护住师妹","obstacle":"","active_action":"护住师妹·动作","delta":"","emotion_gap":"护住师妹·落差",)"
      R"("hook_delta":"","sensory_anchor":"","forbidden_drift":"护住师妹·禁漂"})");
}

TEST(BeatContractsTest, EntityManifestsKeepEachReferenceOnceAndDropIncompleteOnes) {
  Beat first = beat("a", 300);
  // Of these four references just the first is complete: the second has no kind, the third an
  // empty id and the last is null. The empty novel_id and the chapter number 0 count as unset, so
  // the other beat's "n1" and 12 are taken.
  first.entity_manifest = json::parse(R"({"novel_id":"","chapter_number":0,"refs":[
      {"kind":"location","id":"loc-1","name":"藏经阁"},{"id":"c-9"},{"kind":"character","id":""},null]})");
  Beat second = beat("b", 300);
  // The loc-1 reference has the same kind and id as the one in the first beat, so it is a
  // duplicate despite its other name, and the earlier name stays. A reference without a name, like
  // c-1, is still complete.
  second.entity_manifest = json::parse(R"({"novel_id":"n1","chapter_number":12,"refs":[
      {"kind":"location","id":"loc-1","name":"别名"},{"kind":"character","id":"c-1"}]})");

  EXPECT_EQ(
      merge_two_beats(first, second).entity_manifest.dump(),
      R"({"novel_id":"n1","chapter_number":12,"refs":[{"kind":"location","id":"loc-1","name":"藏经阁"},)"
      R"({"kind":"character","id":"c-1"}]})");
  // Without any complete reference the merged manifest is an empty map.
  EXPECT_EQ(merge_two_beats(beat("a", 1), beat("b", 1)).entity_manifest, json::object());
}

TEST(BeatContractsTest, MergeJoinsTheContractFieldsInChapterOrder) {
  Beat first = beat("a", 300);
  // The merged hints stop at four. h1 to h3 come from this beat, the repeated h2 is skipped, h4
  // takes the last place and h5 no longer fits.
  first.expansion_hints = {"h1", "h2", "h3"};
  first.scene_goal = "夺玉";
  first.transition_from_prev = "承接上章";
  first.pov = "林舟";
  // References are trimmed and blanks dropped before they are compared, so " 林舟 " is kept as "林舟",
  // and "沈青", named by both beats, appears once.
  first.cast_refs = {" 林舟 ", "", "沈青"};
  first.visible_action = "拔剑";
  first.handoff_to_next = "留下悬念";
  first.must_include = {"玉佩"};
  first.card_prompt_block = "  卡片一  ";
  Beat second = beat("b", 500);
  second.expansion_hints = {"h2", "h4", "h5"};
  second.scene_goal = "脱身";
  second.transition_from_prev = "不取";
  second.location_id = "loc-2";
  second.pov = "沈青";
  second.cast_refs = {"沈青", "老僧"};
  second.conflict = "追兵";
  second.must_include = {"玉佩", "血迹"};
  second.card_prompt_block = "卡片二";

  const Beat merged = merge_two_beats(first, second);
  EXPECT_EQ(merged.target_words, 800);
  EXPECT_EQ(merged.expansion_hints, (std::vector<std::string>{"h1", "h2", "h3", "h4"}));
  // Scene goals of both beats are joined with a space. The single-valued fields below take one
  // side: the first beat's transition and pov win even though the second sets them too, and
  // location_id falls through to the second because the first is empty.
  EXPECT_EQ(merged.scene_goal, "夺玉 脱身");
  EXPECT_EQ(merged.transition_from_prev, "承接上章");
  EXPECT_EQ(merged.location_id, "loc-2");
  EXPECT_EQ(merged.pov, "林舟");
  EXPECT_EQ(merged.cast_refs, (std::vector<std::string>{"林舟", "沈青", "老僧"}));
  EXPECT_EQ(merged.must_include, (std::vector<std::string>{"玉佩", "血迹"}));
  EXPECT_EQ(merged.visible_action, "拔剑");
  EXPECT_EQ(merged.conflict, "追兵");
  EXPECT_EQ(merged.handoff_to_next, "留下悬念");
  // Each block is trimmed and put under a heading with its sub-beat number and that beat's own
  // word target, 300 and 500, not the merged 800.
  EXPECT_EQ(merged.card_prompt_block,
            "━━━ 子节拍 1（约300字）\n卡片一\n\n━━━ 子节拍 2（约500字）\n卡片二");

  // Merging the merged beat again extends its sub-beat lists.
  Beat third = beat("c", 0);
  // The target of 0 set for this beat makes its heading read "子节拍 3" with no word count.
  third.card_prompt_block = "卡片三";
  // The handoff works the other way round from the transition: the later beat wins when it has
  // one. In the first merge the second beat had none, so "留下悬念" stayed; here "下一章" replaces it.
  third.handoff_to_next = "下一章";
  const Beat again = merge_two_beats(merged, third);
  // The list grows from a and b to a, b, c. The framed description of the merged beat is not taken
  // as a sub-beat, which would nest one numbered list inside another.
  EXPECT_EQ(again.subbeat_descriptions, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(
      again.card_prompt_block,
      "━━━ 子节拍 1（约300字）\n卡片一\n\n━━━ 子节拍 2（约500字）\n卡片二\n\n━━━ 子节拍 3\n卡片三");
  EXPECT_EQ(again.handoff_to_next, "下一章");
}

TEST(BeatContractsTest, MergeByTargetFollowsTheTotalLength) {
  struct Case {
    const char* name;
    std::vector<int> beats;
    int total;
    std::vector<int> merged;
  };
  // The cases sit on the length limits: up to 2200, including 0 and negative totals, all beats
  // become one; up to 3200 there are two halves, and with five beats the odd one falls in the
  // second half, 800+800 and 800+800+1. From 3201 on, short beats join the next one: in 800, 200,
  // 800, 300 the 200 joins the 800 after it, and the closing 300 has no successor and stays.
  const Case cases[] = {
      {"short beats at 4000 merge pairwise once", {300, 300, 400}, 4000, {600, 400}},
      {"exactly 2200 gives one beat", {500, 500, 500, 700}, 2200, {2200}},
      {"0 gives one beat", {100, 200}, 0, {300}},
      {"negative gives one beat", {100, 200, 300}, -5, {600}},
      {"3200 gives two halves", {800, 800, 800, 800, 1}, 3200, {1600, 1601}},
      {"3201 merges short beats only", {800, 200, 800, 300}, 3201, {800, 1000, 300}},
      {"passes repeat until long enough", {100, 100, 100, 100, 500}, 9000, {400, 500}},
      {"a single beat stays", {100}, 1000, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Beat> beats;
    // The size is read before the push, so the descriptions run 节拍1, 节拍2 and so on. Distinct,
    // non-empty descriptions keep the input close to real beats while the check looks at the word
    // targets alone.
    for (int target : c.beats)
      beats.push_back(beat("节拍" + std::to_string(beats.size() + 1), target));
    EXPECT_EQ(targets(merge_beats_by_target(beats, c.total)), c.merged);
  }
}

TEST(BeatContractsTest, SerialisedMapBeatFollowsTheTextListRule) {
  // Fields of the wrong kind: a lone text counts as one item, other kinds as
  // none; a null card is skipped; a null beat list gives an empty list.
  const json beats = json::parse(R"([{
      "description": "潜入",
      "target_words": 420,
      "focus": "",
      "cast_refs": "  林舟 ",
      "location_refs": 7,
      "prop_refs": [" 玉佩 ", "", null, 3],
      "knowledge_refs": {"a": 1},
      "must_include": "   ",
      "entity_manifest": "no map",
      "beat_cards": [null, {"goal": "潜入成功", "active_action": "翻墙"}],
      "emotion_beat_card": null
  }])");
  const json serialised = serialize_beats_for_shared_state(beats);
  ASSERT_EQ(serialised.size(), 1u);
  const json& first = serialised[0];
  EXPECT_EQ(first["target_words"], 420);
  EXPECT_EQ(first["focus"], "pacing");
  // The text lists follow one rule. A lone text is trimmed to one item; a number, an object or a
  // blank text gives an empty list; inside an array blanks and nulls go, while the number 3
  // becomes the text "3".
  EXPECT_EQ(first["cast_refs"], json::array({"林舟"}));
  EXPECT_EQ(first["location_refs"], json::array());
  EXPECT_EQ(first["prop_refs"], json::array({"玉佩", "3"}));
  EXPECT_EQ(first["knowledge_refs"], json::array());
  EXPECT_EQ(first["must_include"], json::array());
  EXPECT_EQ(first["entity_manifest"], json::object());
  // emotion_beat_card is null, so the flat card fields are filled from the first usable entry of
  // beat_cards, which comes after a null.
  EXPECT_EQ(first["active_action"], "翻墙");
  EXPECT_EQ(first["beat_cards"].size(), 1u);

  std::vector<std::string> keys;
  // The keys are collected in iteration order, which ordered_json keeps as insertion order, so a
  // reordered, added or missing key in the shared state fails here.
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"description",
                                            "target_words",
                                            "focus",
                                            "location_id",
                                            "function",
                                            "pov",
                                            "cast_refs",
                                            "location_refs",
                                            "prop_refs",
                                            "knowledge_refs",
                                            "entity_manifest",
                                            "visible_action",
                                            "conflict",
                                            "delta",
                                            "handoff_to_next",
                                            "must_include",
                                            "must_not_include",
                                            "active_action",
                                            "emotion_gap",
                                            "forbidden_drift",
                                            "beat_cards"}));

  EXPECT_EQ(serialize_beats_for_shared_state(json()), json::array());
}

TEST(BeatContractsTest, MapBeatContributesOnlyItsKeyedFieldsToAMerge) {
  // Description and target_words are present here on purpose: the merge must ignore both. The
  // result keeps "林舟断后" and 300, not 800, while the reference list, the lone text and the card are
  // taken over.
  const json map_beat =
      json::parse(R"({"description": "不取", "target_words": 500, "cast_refs": ["沈青"],
      "must_not_include": "现代用语", "emotion_beat_card": {"goal": "脱身"}})");
  Beat runtime = beat("林舟断后", 300, "action");
  runtime.cast_refs = {"林舟"};

  const Beat merged = merge_two_beats(runtime, map_beat);
  EXPECT_EQ(merged.description, "林舟断后");
  EXPECT_EQ(merged.target_words, 300);
  // The map has no focus to agree with "action", so the merge falls to "mixed".
  EXPECT_EQ(merged.focus, "mixed");
  EXPECT_EQ(merged.cast_refs, (std::vector<std::string>{"林舟", "沈青"}));
  EXPECT_EQ(merged.must_not_include, std::vector<std::string>{"现代用语"});
  // The card came in as a plain map, and the merged beat holds it as a card object. ASSERT guards
  // the dereference that follows.
  ASSERT_NE(merged.emotion_beat_card, nullptr);
  EXPECT_EQ(merged.emotion_beat_card->goal, "脱身");
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
