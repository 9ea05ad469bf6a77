/*
 * Turns one beat of a story plan, held as JSON, into the block of instructions that heads its
 * writing prompt. Labelled text fields come first, then the two lists of things to include and to
 * avoid, gathered as lines and joined under the header. Absent or blank fields add no line, so the
 * block shrinks with the beat.
 */
#include "application/chapter_craft/services/director_contract.h"

#include <string>
#include <utility>
#include <vector>

#include "common/json/json_fields.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// A list field's items, trimmed, blanks dropped; a non-blank text is one item.
std::vector<std::string> contract_field_items(const Json& beat, const char* key) {
  std::vector<std::string> items;
  if (!beat.is_object()) return items;
  const auto found = beat.find(key);
  if (found == beat.end()) return items;
  if (found->is_array()) {
    for (const auto& item : *found) {
      // An item that is not a string is kept as its JSON text, so the number 3 becomes "3".
      std::string value = text::strip(item.is_string() ? item.get<std::string>() : item.dump());
      if (!value.empty()) items.push_back(std::move(value));
    }
  } else if (found->is_string() && !text::is_blank(found->get<std::string>())) {
    items.push_back(found->get<std::string>());
  }
  return items;
}

}  // namespace

std::string build_director_contract(const Json& beat) {
  std::vector<std::string> lines;
  // The order of this table is the order of the lines in the contract.
  const std::pair<const char*, const char*> kLabelled[] = {{"visible_action", "必须写出的可见行为"},
                                                           {"conflict", "冲突/阻碍"},
                                                           {"delta", "本拍局面变化"},
                                                           {"handoff_to_next", "交给下一拍"}};
  for (const auto& [key, label] : kLabelled) {
    const std::string value = json_fields::field_text(beat, key);
    if (!text::is_blank(value)) lines.push_back(std::string(label) + "：" + value);
  }
  if (const auto must = contract_field_items(beat, "must_include"); !must.empty()) {
    lines.push_back("必须包含：" + text::join(must, "；"));
  }
  if (const auto must_not = contract_field_items(beat, "must_not_include"); !must_not.empty()) {
    lines.push_back("不得违背：" + text::join(must_not, "；"));
  }
  // Checked before the header is added, so a beat that states nothing does not produce a bare
  // header.
  if (lines.empty()) return "";
  return std::string(kDirectorContractHeader) + "\n" + text::join(lines, "\n");
}

}  // namespace vellumor::application::chapter_craft
