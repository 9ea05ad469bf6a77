/*
 * Turns beats into JSON maps of one fixed shape and folds neighbouring beats together when a
 * chapter's word target is small or single beats are short. A BeatRef may stand for a Beat object
 * or a JSON map, and the small readers at the top hide that difference from serialize_beat and, in
 * part, from merge_two_beats. Merging is built to be repeated: a merged Beat keeps its parts as
 * flat lists beside the joined texts, and the next merge starts from those lists.
 * merge_beats_by_target decides which neighbours are folded, always keeping their order.
 */
#include "application/chapter_craft/services/beat_contracts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

using json = nlohmann::ordered_json;

// Both limits are inclusive and apply to the chapter's total: 2200 gives one beat, 2201 to 3200
// gives two. Above that, kMinBeatWords decides beat by beat.
constexpr int kMergeAllUpTo = 2200;
constexpr int kMergeHalvesUpTo = 3200;
constexpr int kMinBeatWords = 350;
constexpr std::size_t kMaxExpansionHints = 4;

// key_of returns a reference, so an absent key needs a null that outlives the call; a local one
// would dangle.
const json& null_json() {
  static const json kNull;
  return kNull;
}

// The value under `key` of a map beat, null when absent or when the beat is
// no map.
const json& key_of(const json* map, const char* key) {
  if (map == nullptr || !map->is_object()) return null_json();
  auto found = map->find(key);
  return found == map->end() ? null_json() : *found;
}

// Accepts a number or a text that parses as one. Whatever can't be read as a whole number becomes
// 0, so a bad field never stops the serialisation.
int whole_number_of(const json& value) {
  if (auto number = json_numbers::whole_number(value)) return *number;
  if (value.is_string())
    return json_numbers::parse_whole_number(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// A text field read by attribute or by key.
std::string text_field(BeatRef beat, std::string Beat::*member, const char* key) {
  if (beat.beat() != nullptr) return beat.beat()->*member;
  return json_fields::value_text(key_of(beat.map(), key));
}

// The text list rule: a list gives its items as texts, trimmed, blank ones
// dropped; a non-blank text gives itself, trimmed; anything else nothing.
std::vector<std::string> text_list(const std::vector<std::string>& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    auto trimmed = text::strip(item);
    if (!trimmed.empty()) texts.push_back(std::move(trimmed));
  }
  return texts;
}

// Items that are not texts go through value_text first, so a mixed list is accepted. Duplicates
// stay; removing them is left to concat_unique.
std::vector<std::string> text_list(const json& value) {
  std::vector<std::string> texts;
  if (value.is_array()) {
    for (const auto& item : value) {
      auto trimmed = text::strip(json_fields::value_text(item));
      if (!trimmed.empty()) texts.push_back(std::move(trimmed));
    }
  } else if (value.is_string()) {
    auto trimmed = text::strip(value.get_ref<const std::string&>());
    if (!trimmed.empty()) texts.push_back(std::move(trimmed));
  }
  return texts;
}

std::vector<std::string> list_field(BeatRef beat, std::vector<std::string> Beat::*member,
                                    const char* key) {
  if (beat.beat() != nullptr) return text_list(beat.beat()->*member);
  return text_list(key_of(beat.map(), key));
}

// The result refers into the beat's own data or to the shared null, so it must not be kept longer
// than the beat.
const json& manifest_of(BeatRef beat) {
  if (beat.beat() != nullptr) return beat.beat()->entity_manifest;
  return key_of(beat.map(), "entity_manifest");
}

// A value that is no object still gives a card, with these texts left at their defaults, and never
// a null pointer. The keys match those card_map writes, so the eight texts survive a round trip.
EmotionBeatCardPtr card_from_json(const json& value) {
  auto card = std::make_shared<EmotionBeatCard>();
  if (value.is_object()) {
    card->goal = json_fields::field_text(value, "goal");
    card->obstacle = json_fields::field_text(value, "obstacle");
    card->active_action = json_fields::field_text(value, "active_action");
    card->delta = json_fields::field_text(value, "delta");
    card->emotion_gap = json_fields::field_text(value, "emotion_gap");
    card->hook_delta = json_fields::field_text(value, "hook_delta");
    card->sensory_anchor = json_fields::field_text(value, "sensory_anchor");
    card->forbidden_drift = json_fields::field_text(value, "forbidden_drift");
  }
  return card;
}

void add_card_once(std::vector<EmotionBeatCardPtr>& cards, EmotionBeatCardPtr card) {
  if (card == nullptr) return;
  // This compares pointers, not contents: two separate cards with equal texts both stay.
  if (std::find(cards.begin(), cards.end(), card) != cards.end()) return;
  cards.push_back(std::move(card));
}

// The beat's card list (its `emotion_beat_cards`, else its `beat_cards`),
// each object once, then its single `emotion_beat_card` unless listed. Cards
// of a map beat are read afresh, so no two of them are the same object.
std::vector<EmotionBeatCardPtr> cards_of(BeatRef beat) {
  std::vector<EmotionBeatCardPtr> cards;
  if (const Beat* runtime = beat.beat()) {
    for (const auto& card : runtime->emotion_beat_cards) add_card_once(cards, card);
    add_card_once(cards, runtime->emotion_beat_card);
    return cards;
  }
  const json* list = &key_of(beat.map(), "emotion_beat_cards");
  // An empty list falls through as well as a missing one. "beat_cards" is the key serialize_beat
  // writes, so a beat that was serialised before finds its cards again here.
  if (!list->is_array() || list->empty()) list = &key_of(beat.map(), "beat_cards");
  if (list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_null()) cards.push_back(card_from_json(item));
    }
  }
  const json& single = key_of(beat.map(), "emotion_beat_card");
  if (!single.is_null()) cards.push_back(card_from_json(single));
  return cards;
}

// A map whose keys are each written once, in order: appends without the
// ordered map's duplicate-key scan, which is most of the cost of a
// 21-key beat map built 200 times per snapshot.
class FreshMap {
 public:
  // Room is reserved up front because the entries have const keys, and growing the vector would
  // copy every key. No add may follow take, which moves the value out.
  explicit FreshMap(std::size_t size) : value_(json::object()) { entries().reserve(size); }
  void add(const char* key, json value) { entries().emplace_back(key, std::move(value)); }
  json take() { return std::move(value_); }

 private:
  // The ordered map derives from a vector of pairs; binding to that base gives access to a plain
  // emplace_back, which does no key lookup.
  json::object_t::Container& entries() { return value_.get_ref<json::object_t&>(); }
  json value_;
};

json text_array(std::vector<std::string> texts) {
  json array = json::array();
  auto& items = array.get_ref<json::array_t&>();
  items.reserve(texts.size());
  for (auto& item : texts) items.emplace_back(std::move(item));
  return array;
}

json card_map(const EmotionBeatCard& card) {
  FreshMap map(8);
  map.add("goal", card.goal);
  map.add("obstacle", card.obstacle);
  map.add("active_action", card.active_action);
  map.add("delta", card.delta);
  map.add("emotion_gap", card.emotion_gap);
  map.add("hook_delta", card.hook_delta);
  map.add("sensory_anchor", card.sensory_anchor);
  map.add("forbidden_drift", card.forbidden_drift);
  return map.take();
}

// Writes the same 21 keys for every beat, so a reader can count on each one: absent texts are
// empty, absent lists are [], a missing manifest is {} and a blank focus becomes "pacing". A new
// key has to be unique and the reserved size raised with it. Merge-only fields such as
// subbeat_descriptions and expansion_hints are not written; a merged beat carries its parts only
// in the joined description.
json serialize_beat(BeatRef beat) {
  FreshMap out(21);
  out.add("description", text_field(beat, &Beat::description, "description"));
  out.add("target_words", beat.beat() != nullptr
                              ? beat.beat()->target_words
                              : whole_number_of(key_of(beat.map(), "target_words")));
  auto focus = text_field(beat, &Beat::focus, "focus");
  out.add("focus", focus.empty() ? std::string("pacing") : std::move(focus));
  out.add("location_id", text_field(beat, &Beat::location_id, "location_id"));
  out.add("function", text_field(beat, &Beat::function, "function"));
  out.add("pov", text_field(beat, &Beat::pov, "pov"));
  out.add("cast_refs", text_array(list_field(beat, &Beat::cast_refs, "cast_refs")));
  out.add("location_refs", text_array(list_field(beat, &Beat::location_refs, "location_refs")));
  out.add("prop_refs", text_array(list_field(beat, &Beat::prop_refs, "prop_refs")));
  out.add("knowledge_refs", text_array(list_field(beat, &Beat::knowledge_refs, "knowledge_refs")));
  const json& manifest = manifest_of(beat);
  out.add("entity_manifest", manifest.is_object() ? manifest : json::object());
  out.add("visible_action", text_field(beat, &Beat::visible_action, "visible_action"));
  out.add("conflict", text_field(beat, &Beat::conflict, "conflict"));
  out.add("delta", text_field(beat, &Beat::delta, "delta"));
  out.add("handoff_to_next", text_field(beat, &Beat::handoff_to_next, "handoff_to_next"));
  out.add("must_include", text_array(list_field(beat, &Beat::must_include, "must_include")));
  out.add("must_not_include",
          text_array(list_field(beat, &Beat::must_not_include, "must_not_include")));
  const auto cards = cards_of(beat);
  // cards_of leaves out null pointers, so an empty list is the only case to guard here and the
  // loop below can dereference each card.
  const EmotionBeatCard* first = cards.empty() ? nullptr : cards.front().get();
  // These three repeat the first card's texts at the top level, while "delta" above is the beat's
  // own field and not the card's.
  out.add("active_action", first != nullptr ? first->active_action : std::string());
  out.add("emotion_gap", first != nullptr ? first->emotion_gap : std::string());
  out.add("forbidden_drift", first != nullptr ? first->forbidden_drift : std::string());
  json card_maps = json::array();
  card_maps.get_ref<json::array_t&>().reserve(cards.size());
  for (const auto& card : cards) card_maps.push_back(card_map(*card));
  out.add("beat_cards", std::move(card_maps));
  return out.take();
}

// The description without the obligation header lines: each header is cut to
// the end of its line with the line feed (to the end of the text when no line
// feed follows); the lines after a header stay.
std::string without_obligation_headers(std::string text) {
  std::size_t head;
  while ((head = text.find(kObligationPrefixHead)) != std::string::npos) {
    const std::size_t line_feed = text.find('\n', head);
    if (line_feed == std::string::npos) {
      text = text::strip(std::string_view(text).substr(0, head));
      break;
    }
    // Cutting from the header to just past its line feed joins the text on either side: "A\n",
    // header line, "B" becomes "A\nB". Each pass removes one header, so the loop ends when none is
    // left.
    text = text::strip(text.substr(0, head) + text.substr(line_feed + 1));
  }
  return text;
}

// Attribute-only reads: a map beat has none of these.
std::vector<std::string> descriptions_of(BeatRef beat) {
  const Beat* runtime = beat.beat();
  // A beat that was merged before hands back its parts instead of its joined description.
  // Otherwise a second merge would put a numbered list with its heading inside another one.
  if (runtime != nullptr && !runtime->subbeat_descriptions.empty())
    return text_list(runtime->subbeat_descriptions);
  auto cleaned =
      without_obligation_headers(runtime != nullptr ? runtime->description : std::string());
  if (cleaned.empty()) return {};
  return {std::move(cleaned)};
}

std::vector<SubbeatCardBlock> card_blocks_of(BeatRef beat) {
  const Beat* runtime = beat.beat();
  if (runtime == nullptr) return {};
  std::vector<SubbeatCardBlock> blocks;
  // The stored blocks win over card_prompt_block for the same reason as in descriptions_of. If all
  // of them are blank the result is empty, with no fall back to the joined block.
  if (!runtime->subbeat_card_blocks.empty()) {
    for (const auto& item : runtime->subbeat_card_blocks) {
      auto block = text::strip(item.block);
      if (!block.empty()) blocks.push_back({item.target_words, std::move(block)});
    }
    return blocks;
  }
  auto block = text::strip(runtime->card_prompt_block);
  if (!block.empty()) blocks.push_back({runtime->target_words, std::move(block)});
  return blocks;
}

std::string join_descriptions(const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) return {};
  // A lone description passes through untouched; the heading and the numbering appear only from
  // two parts on.
  if (descriptions.size() == 1) return descriptions.front();
  std::string text = "本次一次性写完整章正文，覆盖以下连续节拍：";
  for (std::size_t index = 0; index < descriptions.size(); ++index) {
    text += "\n" + std::to_string(index + 1) + ". " + descriptions[index];
  }
  text += "\n以上节拍必须按顺序自然衔接，不要写成提纲或分标题。";
  return text;
}

std::string join_card_blocks(const std::vector<SubbeatCardBlock>& blocks) {
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return blocks.front().block;
  std::string text;
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    if (index > 0) text += "\n\n";
    text += "━━━ 子节拍 " + std::to_string(index + 1);
    // The word count is shown only when positive. Blocks with 300 and 0 words are headed "━━━ 子节拍
    // 1（约300字）" and "━━━ 子节拍 2".
    if (blocks[index].target_words > 0)
      text += "（约" + std::to_string(blocks[index].target_words) + "字）";
    text += "\n" + blocks[index].block;
  }
  return text;
}

// An empty focus counts as "mixed" and so never adopts the other side: "action" with "" gives
// "mixed".
std::string merged_focus(std::string a, std::string b) {
  if (a.empty()) a = "mixed";
  if (b.empty()) b = "mixed";
  return a == b ? a : std::string("mixed");
}

// Keeps first occurrences in order and drops repeats within a list as well as across the two. With
// a limit of 4, {a, b, c} and {b, d, e} give a, b, c, d. The default limit, the largest size_t,
// means no cap.
std::vector<std::string> concat_unique(const std::vector<std::string>& first,
                                       const std::vector<std::string>& second,
                                       std::size_t limit = std::string::npos) {
  std::vector<std::string> merged;
  for (const auto* list : {&first, &second}) {
    for (const auto& item : *list) {
      if (merged.size() >= limit) return merged;
      if (std::find(merged.begin(), merged.end(), item) == merged.end()) merged.push_back(item);
    }
  }
  return merged;
}

// Takes the first non-empty novel_id and the first non-zero chapter_number, and unites the refs by
// their kind and id. When both sides hold the same ref, the copy from the first is kept whole.
// Refs lacking either part are dropped.
json merged_manifests(const json& a, const json& b) {
  std::string novel_id;
  int chapter_number = 0;
  json refs = json::array();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const json* manifest : {&a, &b}) {
    if (!manifest->is_object()) continue;
    if (novel_id.empty()) novel_id = json_fields::field_text(*manifest, "novel_id");
    if (chapter_number == 0) chapter_number = whole_number_of(key_of(manifest, "chapter_number"));
    const json& list = key_of(manifest, "refs");
    if (!list.is_array()) continue;
    for (const auto& ref : list) {
      if (!ref.is_object()) continue;
      auto identity =
          std::make_pair(json_fields::field_text(ref, "kind"), json_fields::field_text(ref, "id"));
      if (identity.first.empty() || identity.second.empty()) continue;
      if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
      seen.push_back(std::move(identity));
      refs.push_back(ref);
    }
  }
  // Without a single usable ref the whole manifest collapses to {}, and the novel_id and
  // chapter_number go with it.
  if (refs.empty()) return json::object();
  json merged = json::object();
  merged["novel_id"] = novel_id;
  merged["chapter_number"] = chapter_number;
  merged["refs"] = std::move(refs);
  return merged;
}

std::string joined_non_empty(const std::string& a, const std::string& b) {
  auto first = text::strip(a);
  auto second = text::strip(b);
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + "；" + second;
}

// Returns a reference to one of its arguments, so the result must be copied before either goes
// away; the merge does so at once by assignment.
const std::string& first_non_empty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// Folds from left to right and needs at least one beat in the range, since it copies the first
// before looking further. A range of one comes back unchanged.
Beat merge_all(std::vector<Beat>::const_iterator begin, std::vector<Beat>::const_iterator end) {
  Beat merged = *begin;
  for (auto beat = std::next(begin); beat != end; ++beat) merged = merge_two_beats(merged, *beat);
  return merged;
}

}  // namespace

json serialize_beats_for_shared_state(const std::vector<BeatRef>& beats) {
  json list = json::array();
  list.get_ref<json::array_t&>().reserve(beats.size());
  for (const auto& beat : beats) list.push_back(serialize_beat(beat));
  return list;
}

json serialize_beats_for_shared_state(const std::vector<Beat>& beats) {
  json list = json::array();
  list.get_ref<json::array_t&>().reserve(beats.size());
  for (const auto& beat : beats) list.push_back(serialize_beat(beat));
  return list;
}

json serialize_beats_for_shared_state(const json& beats) {
  json list = json::array();
  // Anything but an array gives an empty list. An array item that is no map still yields an entry,
  // filled with the defaults, so positions stay aligned with the input.
  if (!beats.is_array()) return list;
  for (const auto& beat : beats) list.push_back(serialize_beat(beat));
  return list;
}

Beat merge_two_beats(BeatRef a, BeatRef b) {
  // A map beat takes part with its reference lists, manifest and cards only. Its other fields,
  // among them description and target_words, are read as those of a default Beat.
  static const Beat kNoAttributes;
  const Beat& first = a.beat() != nullptr ? *a.beat() : kNoAttributes;
  const Beat& second = b.beat() != nullptr ? *b.beat() : kNoAttributes;

  Beat merged;
  merged.subbeat_descriptions = descriptions_of(a);
  for (auto& description : descriptions_of(b))
    merged.subbeat_descriptions.push_back(std::move(description));
  // The joined texts are derived from the collected parts, so both lists have to be complete
  // before their join is called.
  merged.description = join_descriptions(merged.subbeat_descriptions);
  merged.subbeat_card_blocks = card_blocks_of(a);
  for (auto& block : card_blocks_of(b)) merged.subbeat_card_blocks.push_back(std::move(block));
  merged.card_prompt_block = join_card_blocks(merged.subbeat_card_blocks);

  merged.focus = merged_focus(first.focus, second.focus);
  // Targets add up, so merging runtime beats keeps the chapter's planned total.
  merged.target_words = first.target_words + second.target_words;
  merged.expansion_hints =
      concat_unique(first.expansion_hints, second.expansion_hints, kMaxExpansionHints);
  merged.scene_goal = text::strip(first.scene_goal + " " + second.scene_goal);
  // The merged beat opens where the first one opened, so only the first transition still applies;
  // the second described a seam that is now inside the beat.
  merged.transition_from_prev = first.transition_from_prev;
  merged.location_id = first_non_empty(first.location_id, second.location_id);
  merged.function = first_non_empty(first.function, second.function);
  merged.pov = first_non_empty(first.pov, second.pov);

  // Goes through list_field rather than first and second, so that map beats contribute their lists
  // too.
  auto merge_list = [&](std::vector<std::string> Beat::*member, const char* key) {
    merged.*member = concat_unique(list_field(a, member, key), list_field(b, member, key));
  };
  merge_list(&Beat::cast_refs, "cast_refs");
  merge_list(&Beat::location_refs, "location_refs");
  merge_list(&Beat::prop_refs, "prop_refs");
  merge_list(&Beat::knowledge_refs, "knowledge_refs");
  merge_list(&Beat::must_include, "must_include");
  merge_list(&Beat::must_not_include, "must_not_include");
  merged.entity_manifest = merged_manifests(manifest_of(a), manifest_of(b));

  merged.visible_action = joined_non_empty(first.visible_action, second.visible_action);
  merged.conflict = joined_non_empty(first.conflict, second.conflict);
  merged.delta = joined_non_empty(first.delta, second.delta);
  // The arguments are swapped on purpose: the merged beat ends where the second one ends, so the
  // second's handoff wins and the first's is only a fallback.
  merged.handoff_to_next = first_non_empty(second.handoff_to_next, first.handoff_to_next);

  // For runtime beats the cards are shared pointers, so the merged beat refers to the same card
  // objects as its sources and not to copies.
  merged.emotion_beat_cards = cards_of(a);
  for (auto& card : cards_of(b)) merged.emotion_beat_cards.push_back(std::move(card));
  // The single card is the very object at the front of the list, so add_card_once recognises it on
  // a later read and doesn't list it twice.
  merged.emotion_beat_card =
      merged.emotion_beat_cards.empty() ? nullptr : merged.emotion_beat_cards.front();
  return merged;
}

std::vector<Beat> merge_beats_by_target(std::vector<Beat> beats, int total_target_words) {
  if (beats.size() <= 1) return beats;
  if (total_target_words <= kMergeAllUpTo) return {merge_all(beats.begin(), beats.end())};
  if (total_target_words <= kMergeHalvesUpTo) {
    // An odd count puts the extra beat in the second half: five beats split into two and three.
    // The split goes by number of beats, not by their words.
    const auto middle =
        beats.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, beats.size() / 2));
    return {merge_all(beats.begin(), middle), merge_all(middle, beats.end())};
  }
  // Each pass joins a short beat with its successor, and a result is looked at again only in the
  // next pass. Targets 200, 100, 300, 900, 200 become 300, 1200, 200, then 1500, 200, and the
  // third pass changes nothing. Every merging pass shortens the list, so the loop must end.
  bool merged_any = true;
  while (merged_any) {
    merged_any = false;
    std::vector<Beat> next;
    next.reserve(beats.size());
    for (std::size_t index = 0; index < beats.size(); ++index) {
      // A short beat in last place has no successor and is kept as it is, even below the minimum.
      if (beats[index].target_words < kMinBeatWords && index + 1 < beats.size()) {
        next.push_back(merge_two_beats(beats[index], beats[index + 1]));
        // Skips the beat just absorbed, so it is neither merged again nor appended by itself.
        ++index;
        merged_any = true;
      } else {
        next.push_back(std::move(beats[index]));
      }
    }
    beats = std::move(next);
  }
  return beats;
}

}  // namespace vellumor::application::chapter_craft
