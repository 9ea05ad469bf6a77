/*
 * Finds what a character's inner-life JSON lacks, proposes text for it from the description and
 * merges a proposal into a copy of the character. build_psyche_seed offers values only for blank
 * fields, whereas merge_psyche_seed lets a usable seed value replace the stored one, so protecting
 * existing data rests with whoever builds the seed. needs_psyche_fill repeats the blank tests of
 * the builder and adds one for the tic and idle behaviour. The input objects are left unmodified.
 */
#include "application/character/psyche/psyche_seed.h"

#include <optional>

#include "application/character/psyche/psyche_patterns.h"
#include "application/character/psyche/psyche_record.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::psyche {

namespace {

using nlohmann::ordered_json;

std::string stripped(const ordered_json& map, const char* key) {
  return text::strip(psyche_text(map, key));
}

// The result refers into map, which must outlive it, or to a static null. Null fails the callers'
// array and object tests, so absence needs no check of its own.
const ordered_json& member(const ordered_json& map, const char* key) {
  static const ordered_json kNull;
  if (!map.is_object()) return kNull;
  const auto found = map.find(key);
  return found == map.end() ? kNull : *found;
}

// Looks at content, not size: a list holding only blanks or non-texts counts as having no taboo.
bool has_non_blank_taboo(const ordered_json& character) {
  const auto& taboos = member(character, "moral_taboos");
  if (!taboos.is_array()) return false;
  for (const auto& taboo : taboos) {
    if (taboo.is_string() && !text::strip(taboo.get<std::string>()).empty()) return true;
  }
  return false;
}

bool has_wound(const ordered_json& character) {
  const auto& wounds = member(character, "active_wounds");
  return wounds.is_array() && !wounds.empty();
}

// The taboo pattern's answer split at any list separator, trimmed, blanks
// dropped; the whole text when splitting leaves nothing.
std::vector<std::string> split_taboos(const std::string& joined) {
  static constexpr std::string_view kSeparators[] = {"、", ",", "，", ";", "；"};
  std::vector<std::string> parts;
  std::string current;
  std::size_t at = 0;
  while (at < joined.size()) {
    bool split = false;
    for (auto separator : kSeparators) {
      // Comparing at every byte is sound in UTF-8, because the lead byte of a separator cannot
      // occur inside another character.
      if (joined.compare(at, separator.size(), separator) == 0) {
        parts.push_back(text::strip(current));
        current.clear();
        at += separator.size();
        split = true;
        break;
      }
    }
    if (!split) current += joined[at++];
  }
  parts.push_back(text::strip(current));
  std::vector<std::string> kept;
  for (auto& part : parts) {
    // Blanks are dropped before the limit of five applies, so doubled separators cost no place:
    // a、、b gives two entries.
    if (!part.empty() && kept.size() < 5) kept.push_back(std::move(part));
  }
  if (kept.empty() && !text::strip(joined).empty()) kept.push_back(text::strip(joined));
  return kept;
}

std::optional<ordered_json> merged_voice(const ordered_json& stored, const ordered_json& incoming) {
  if (!incoming.is_object()) return std::nullopt;
  ordered_json voice = stored.is_object() ? stored : ordered_json::object();
  for (const char* key : {"style", "sentence_pattern", "speech_tempo"}) {
    const std::string value = stripped(incoming, key);
    if (!value.empty()) voice[key] = text::head(value, 600);
  }
  // An unchanged voice answers nullopt, which keeps the key out of applied_keys. Blank incoming
  // parts never erase stored ones.
  if (voice == (stored.is_object() ? stored : ordered_json::object())) return std::nullopt;
  return voice;
}

std::optional<ordered_json> merged_wounds(const ordered_json& incoming) {
  if (!incoming.is_array()) return std::nullopt;
  ordered_json wounds = ordered_json::array();
  std::size_t maps_seen = 0;
  for (const auto& item : incoming) {
    if (!item.is_object()) continue;
    // Only maps count towards the limit of four. Other items are skipped at no cost, but a map
    // with both texts blank still uses a place.
    if (maps_seen++ == 4) break;
    const std::string trigger = text::head(stripped(item, "trigger"), 400);
    const std::string effect = text::head(stripped(item, "effect"), 400);
    if (!trigger.empty() || !effect.empty())
      wounds.push_back({{"trigger", trigger}, {"effect", effect}});
  }
  if (wounds.empty()) return std::nullopt;
  return wounds;
}

std::optional<int> positive_chapter(const ordered_json& value) {
  if (value.is_number_integer())
    return value.get<long long>() >= 1 ? std::optional<int>(value.get<int>()) : std::nullopt;
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string digits = text::strip(value.get<std::string>());
      const long long number = std::stoll(digits, &used);
      // The number must span the whole trimmed text: "12" gives 12, while "3a" stops after one
      // character and is refused. stoll throws on empty, non-numeric or out-of-range text, which
      // also ends in nullopt.
      if (used == digits.size() && number >= 1 && number <= INT32_MAX)
        return static_cast<int>(number);
    } catch (const std::exception&) {
      // Not an integer: the key is not applied.
    }
  }
  return std::nullopt;
}

}  // namespace

ordered_json build_psyche_seed(const ordered_json& character) {
  ordered_json seed = ordered_json::object();
  const std::string description = stripped(character, "description");
  if (description.empty()) return seed;
  // The limits passed here equal those merge_psyche_seed uses for the same keys, so the merge cuts
  // nothing further; change them in pairs.
  const auto put = [&seed](const char* key, const std::string& value, std::size_t limit) {
    if (!value.empty()) seed[key] = text::head(value, limit);
  };
  if (stripped(character, "core_motivation").empty())
    put("core_motivation", extract_core_motivation(description), 1200);
  if (stripped(character, "inner_lack").empty())
    put("inner_lack", extract_inner_lack(description), 1200);
  if (stripped(character, "core_belief").empty())
    put("core_belief", extract_core_belief(description), 2000);
  // split_taboos takes apart what extract_taboo joined: 绝不杀人 comes back as 绝不杀人、绝不杀人 and becomes
  // two equal entries.
  if (!has_non_blank_taboo(character)) {
    const std::string taboo = extract_taboo(description);
    if (!taboo.empty()) seed["moral_taboos"] = split_taboos(taboo);
  }
  if (stripped(member(character, "voice_profile"), "style").empty()) {
    const std::string style = derive_voice_tag(description, stripped(character, "verbal_tic"));
    // The two blank parts do not overwrite stored ones, since merged_voice ignores blanks.
    if (!style.empty())
      seed["voice_profile"] = {{"style", style}, {"sentence_pattern", ""}, {"speech_tempo", ""}};
  }
  if (!has_wound(character)) {
    // The phrase becomes the trigger with a blank effect, which the psyche record later shows
    // without an arrow.
    const std::string wound = extract_wound(description, psyche_text(character, "mental_state"));
    if (!wound.empty())
      seed["active_wounds"] =
          ordered_json::array({{{"trigger", text::head(wound, 400)}, {"effect", ""}}});
  }
  return seed;
}

PsycheMerge merge_psyche_seed(const ordered_json& character, const ordered_json& seed) {
  PsycheMerge merge{character, {}};
  auto& target = merge.character;
  // A blank seed value leaves the stored text alone and is not reported. A usable one is reported
  // even when it equals what was stored.
  const auto apply_text = [&](const char* key, std::size_t limit) {
    const std::string value = stripped(seed, key);
    if (value.empty()) return;
    target[key] = text::head(value, limit);
    merge.applied_keys.emplace_back(key);
  };
  apply_text("core_belief", 2000);
  apply_text("core_motivation", 1200);
  apply_text("inner_lack", 1200);
  // Replaces the stored list as a whole, and only if some text survives. The first six elements
  // are examined, blanks included.
  if (const auto& taboos = member(seed, "moral_taboos"); taboos.is_array()) {
    ordered_json kept = ordered_json::array();
    std::size_t taken = 0;
    for (const auto& item : taboos) {
      if (taken++ == 6) break;
      const std::string taboo =
          item.is_string() ? text::head(text::strip(item.get<std::string>()), 500) : "";
      if (!taboo.empty()) kept.push_back(taboo);
    }
    if (!kept.empty()) {
      target["moral_taboos"] = std::move(kept);
      merge.applied_keys.emplace_back("moral_taboos");
    }
  }
  if (auto voice =
          merged_voice(member(character, "voice_profile"), member(seed, "voice_profile"))) {
    target["voice_profile"] = std::move(*voice);
    merge.applied_keys.emplace_back("voice_profile");
  }
  // Wounds replace the stored list entirely, unlike the voice above, which is merged part by part.
  if (auto wounds = merged_wounds(member(seed, "active_wounds"))) {
    target["active_wounds"] = std::move(*wounds);
    merge.applied_keys.emplace_back("active_wounds");
  }
  apply_text("mental_state", 80);
  // Has to follow the seed's own mental state, so that only a state still blank gets the default.
  // The default is not listed in applied_keys.
  if (stripped(target, "mental_state").empty()) target["mental_state"] = "NORMAL";
  apply_text("mental_state_reason", 1200);
  apply_text("verbal_tic", 500);
  apply_text("idle_behavior", 500);
  apply_text("public_profile", 4000);
  apply_text("hidden_profile", 4000);
  if (const auto chapter = positive_chapter(member(seed, "reveal_chapter"))) {
    target["reveal_chapter"] = *chapter;
    merge.applied_keys.emplace_back("reveal_chapter");
  }
  return merge;
}

// Either a tic or an idle behaviour is enough for that test. build_psyche_seed sets neither, so a
// character lacking both still answers true after its built seed is merged.
bool needs_psyche_fill(const ordered_json& character) {
  return stripped(character, "core_motivation").empty() ||
         stripped(character, "inner_lack").empty() || stripped(character, "core_belief").empty() ||
         stripped(member(character, "voice_profile"), "style").empty() ||
         (stripped(character, "verbal_tic").empty() &&
          stripped(character, "idle_behavior").empty()) ||
         !has_non_blank_taboo(character) || !has_wound(character);
}

}  // namespace vellumor::application::psyche
