/*
 * Renders a voice or a wound as one line of prompt text and as a JSON map, and changes a voice one
 * key at a time. The prompt line drops default values and shortens some lists, while the map keeps
 * each field in full. Incoming JSON for list fields is first evened out into a list of texts.
 */
#include "engine/core/character/voice_style.h"

#include "common/json/json_fields.h"
#include "common/text/unicode.h"

namespace vellumor::engine {

namespace {

// Copies at most `count` items; the minimum keeps the range valid for shorter lists.
std::vector<std::string> first(const std::vector<std::string>& items, std::size_t count) {
  return {items.begin(),
          items.begin() + static_cast<std::ptrdiff_t>(std::min(count, items.size()))};
}

nlohmann::ordered_json json_list(const std::vector<std::string>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// An array gives one text per item, a single value becomes a list of one, and null gives an empty
// list, so setting a list field to null clears it.
std::vector<std::string> texts_of(const nlohmann::ordered_json& value) {
  std::vector<std::string> texts;
  if (value.is_array()) {
    for (const auto& item : value) texts.push_back(json_fields::value_text(item));
  } else if (!value.is_null()) {
    texts.push_back(json_fields::value_text(value));
  }
  return texts;
}

}  // namespace

// The style part is always there, even as "default", so the result is never empty. Punctuation is
// listed in full, unlike metaphors and catchphrases.
std::string VoiceStyle::to_t0_instruction() const {
  std::vector<std::string> parts = {"语言风格：" + style};
  if (sentence_pattern != "mixed") parts.push_back("句式偏好：" + sentence_pattern);
  if (!punctuation.empty()) parts.push_back("标点习惯：" + text::join(punctuation, "、"));
  if (!metaphors.empty()) parts.push_back("隐喻偏好：" + text::join(first(metaphors, 3), "、"));
  if (!catchphrases.empty()) parts.push_back("口头禅：" + text::join(first(catchphrases, 2), "、"));
  if (speech_tempo != "normal") parts.push_back("语速：" + speech_tempo);
  return text::join(parts, "；");
}

nlohmann::ordered_json VoiceStyle::to_dict() const {
  return {{"style", style},
          {"sentence_pattern", sentence_pattern},
          {"punctuation", json_list(punctuation)},
          {"metaphors", json_list(metaphors)},
          {"catchphrases", json_list(catchphrases)},
          {"speech_tempo", speech_tempo}};
}

// Replaces the whole field, lists included, and doesn't append to them. An unknown key leaves the
// voice untouched.
bool VoiceStyle::set_field(const std::string& key, const nlohmann::ordered_json& value) {
  if (key == "style") {
    style = json_fields::value_text(value);
  } else if (key == "sentence_pattern") {
    sentence_pattern = json_fields::value_text(value);
  } else if (key == "speech_tempo") {
    speech_tempo = json_fields::value_text(value);
  } else if (key == "punctuation") {
    punctuation = texts_of(value);
  } else if (key == "metaphors") {
    metaphors = texts_of(value);
  } else if (key == "catchphrases") {
    catchphrases = texts_of(value);
  } else {
    return false;
  }
  return true;
}

std::string Wound::to_t0_instruction() const {
  return "旧伤：" + description + "（触发条件：" + trigger + " → " + effect + "）";
}

nlohmann::ordered_json Wound::to_dict() const {
  return {{"description", description}, {"trigger", trigger}, {"effect", effect}};
}

}  // namespace vellumor::engine
