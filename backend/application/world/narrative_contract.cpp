/*
 * Renders worldbuilding, style notes and world rules as headed text blocks for prompts.
 * Worldbuilding reaches the text by two paths, as slices (a JSON map of dimension to fields) or
 * from the entity's flat fields, and both end in dimension_lines, so their lines look the same.
 * The shared contract decides which dimensions and fields appear, in what order and under which
 * labels. Each formatter starts with its heading and returns empty text if nothing follows it,
 * which lets the combining functions drop blocks without leaving stray headings. The entry points
 * differ mainly in where slices come from and when flat fields stand in for them.
 */
#include "application/world/narrative_contract.h"

#include <vector>

#include "common/text/unicode.h"
#include "domain/bible/bible.h"
#include "domain/bible/bible_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"

namespace vellumor::application::world {

namespace {

using nlohmann::ordered_json;

// Text passes through unquoted and null becomes empty. Other types appear as JSON, so a list of
// two names would read ["a","b"] in the prompt.
std::string value_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();
}

// A field label without the explanation in full-width parentheses; the
// first dimension in contract order wins for a key two dimensions share.
std::string field_label(const WorldbuildingContract& contract, const std::string& field) {
  for (const auto& dimension : contract.dimensions) {
    for (const auto& [key, label] : dimension.fields) {
      if (key != field) continue;
      // A label such as 气候（温度与季节） becomes 气候. find returns the byte where the parenthesis starts,
      // so the cut doesn't split a UTF-8 character.
      const auto cut = label.find("（");
      return cut == std::string::npos ? label : label.substr(0, cut);
    }
  }
  // A field the contract doesn't know is labelled with its own key.
  return field;
}

// The dimension line and item lines of one dimension; empty when no field
// has text.
std::vector<std::string> dimension_lines(const WorldbuildingContract& contract,
                                         const ContractDimension& dimension,
                                         const ordered_json& block) {
  std::vector<std::string> items;
  if (block.is_object()) {
    // Walks the contract's fields rather than the block's, so the output follows contract order
    // and unknown keys in the block are ignored.
    for (const auto& [field, label] : dimension.fields) {
      if (!block.contains(field)) continue;
      std::string value = text::strip(value_text(block[field]));
      if (!value.empty()) items.push_back("- " + field_label(contract, field) + "：" + value);
    }
  }
  if (items.empty()) return items;
  // The dimension line is added last, once there is at least one item to stand under it.
  items.insert(items.begin(), "▸ " + dimension.label);
  return items;
}

// Dropping empty blocks before joining avoids doubled blank lines when, say, there are no style
// notes.
std::string join_blocks(const std::vector<std::string>& blocks) {
  std::vector<std::string> kept;
  for (const auto& block : blocks) {
    if (!block.empty()) kept.push_back(block);
  }
  return text::join(kept, "\n\n");
}

// Shared by the full block and the single-dimension blocks: a null only_dimension means all
// dimensions. Missing or empty slices return before the contract is fetched, so that case doesn't
// need the contract file.
std::string slices_block(const Slices* slices, const std::string* only_dimension) {
  if (slices == nullptr || !slices->is_object() || slices->empty()) return "";
  const WorldbuildingContract& contract = get_worldbuilding_contract();
  std::vector<std::string> lines = {kWorldbuildingHeading};
  for (const auto& dimension : contract.dimensions) {
    if (only_dimension != nullptr && dimension.key != *only_dimension) continue;
    if (!slices->contains(dimension.key)) continue;
    for (auto& line : dimension_lines(contract, dimension, (*slices)[dimension.key]))
      lines.push_back(std::move(line));
  }
  // One line means only the heading was written, so the result is empty.
  return lines.size() == 1 ? std::string() : text::join(lines, "\n");
}

}  // namespace

Slices load_merged_worldbuilding_slices(const domain::bible::Bible* bible,
                                        const domain::bible::Worldbuilding* worldbuilding) {
  Slices table = worldbuilding_entity_to_slices(worldbuilding);
  // One entry in dimensions is enough to take this path. The bible's world settings then don't
  // fill the gaps, even for dimensions the entity lacks.
  if (worldbuilding != nullptr && worldbuilding->schema_version >= 2 &&
      worldbuilding->dimensions.is_object() && !worldbuilding->dimensions.empty()) {
    return table;
  }
  return merge_worldbuilding_table_and_bible_slices(table, bible_world_settings_to_slices(bible));
}

std::string format_worldbuilding_slices_for_prompt(const Slices* slices) {
  return slices_block(slices, nullptr);
}

ordered_json build_worldbuilding_prompt_fields(const domain::bible::Bible* bible,
                                               const domain::bible::Worldbuilding* worldbuilding,
                                               const Slices* slices) {
  // Declared outside the if because slices may point to it for the rest of the function.
  Slices loaded;
  if (slices == nullptr) {
    loaded = load_merged_worldbuilding_slices(bible, worldbuilding);
    slices = &loaded;
  }
  ordered_json fields = ordered_json::object();
  fields["worldbuilding_full"] = slices_block(slices, nullptr);
  for (const auto& dimension : get_worldbuilding_contract().dimensions) {
    // Every contract dimension gets a key, with empty text when it has no content, so a template
    // can refer to each without a check. Each block carries the worldbuilding heading itself.
    fields[dimension.key] = slices_block(slices, &dimension.key);
  }
  return fields;
}

std::string format_worldbuilding_for_prompt(const domain::bible::Worldbuilding* worldbuilding) {
  if (worldbuilding == nullptr) return "";
  const WorldbuildingContract& contract = get_worldbuilding_contract();
  std::vector<std::string> lines = {kWorldbuildingHeading};
  for (const auto& dimension : contract.dimensions) {
    // Builds the same field map a slice would hold, so dimension_lines can format it. A value of
    // spaces only passes the test below but is trimmed away there.
    ordered_json block = ordered_json::object();
    for (const auto& [field, label] : dimension.fields) {
      const std::string* value = worldbuilding->scalar(field);
      if (value != nullptr && !value->empty()) block[field] = *value;
    }
    for (auto& line : dimension_lines(contract, dimension, block)) lines.push_back(std::move(line));
  }
  return lines.size() == 1 ? std::string() : text::join(lines, "\n");
}

std::string format_style_notes_for_prompt(const domain::bible::Bible* bible) {
  if (bible == nullptr || bible->style_notes().empty()) return "";
  std::vector<std::string> lines = {kStyleConventionHeading};
  for (const auto& note : bible->style_notes()) {
    const std::string content = text::strip(note.content());
    if (content.empty()) continue;
    const std::string category = text::strip(note.category());
    // Category 节奏 with content 短句为主 gives "- [节奏] 短句为主". A note without content is skipped even if
    // it has a category.
    lines.push_back(category.empty() ? "- " + content : "- [" + category + "] " + content);
  }
  return lines.size() == 1 ? std::string() : text::join(lines, "\n");
}

std::string format_world_setting_rules_for_prompt(const domain::bible::Bible* bible) {
  if (bible == nullptr) return "";
  std::vector<std::string> lines = {kWorldRulesHeading};
  for (const auto& setting : bible->world_settings()) {
    if (setting.setting_type() != "rule") continue;
    const std::string name = text::strip(setting.name());
    const std::string description = text::strip(setting.description());
    // Either part alone is enough for a line; with both, the name comes first, followed by a
    // full-width colon and the description.
    if (name.empty() && description.empty()) continue;
    if (name.empty()) {
      lines.push_back("- " + description);
    } else {
      lines.push_back(description.empty() ? "- " + name : "- " + name + "：" + description);
    }
  }
  return lines.size() == 1 ? std::string() : text::join(lines, "\n");
}

std::string build_narrative_contract_block(const domain::bible::Bible* bible,
                                           const domain::bible::Worldbuilding* worldbuilding,
                                           const Slices* slices) {
  // The choice depends on the pointer alone. Slices that are given but empty produce no
  // worldbuilding text and don't fall back to the flat fields, unlike in
  // build_ctx_blueprint_outputs.
  const std::string worldbuilding_block = slices != nullptr
                                              ? format_worldbuilding_slices_for_prompt(slices)
                                              : format_worldbuilding_for_prompt(worldbuilding);
  return join_blocks({format_style_notes_for_prompt(bible), worldbuilding_block,
                      format_world_setting_rules_for_prompt(bible)});
}

std::string build_narrative_contract_for_sources(
    const domain::bible::Bible* bible, const domain::bible::Worldbuilding* worldbuilding) {
  // Passes the merged slices even if they are empty, so on this route the flat fields aren't
  // formatted directly.
  const Slices slices = load_merged_worldbuilding_slices(bible, worldbuilding);
  return build_narrative_contract_block(bible, worldbuilding, &slices);
}

std::string build_narrative_contract_for_novel(
    const std::string& novel_id, domain::bible::BibleRepository* bibles,
    persistence::WorldbuildingRepository* worldbuildings) {
  // Both stay empty if their repository is null or the read throws, and are then passed on as null
  // pointers. The two reads have separate try blocks so that a failing bible store doesn't stop
  // the worldbuilding from loading.
  std::optional<domain::bible::Bible> bible;
  std::optional<domain::bible::Worldbuilding> worldbuilding;
  // Either store failing leaves its source out: the contract is a prompt
  // aid, and a partial one beats none.
  try {
    // The id conversion is inside the try as well, so an exception from it counts as a missing
    // bible.
    if (bibles != nullptr) bible = bibles->get_by_novel_id(domain::NovelId(novel_id));
  } catch (const std::exception&) {
    // Without the bible the contract is built from what else there is.
  }
  try {
    if (worldbuildings != nullptr) worldbuilding = worldbuildings->get_by_novel_id(novel_id);
  } catch (const std::exception&) {
    // Without the worldbuilding the contract is built from what else there is.
  }
  return build_narrative_contract_for_sources(bible ? &*bible : nullptr,
                                              worldbuilding ? &*worldbuilding : nullptr);
}

ordered_json build_ctx_blueprint_outputs(const domain::bible::Bible* bible,
                                         const domain::bible::Worldbuilding* worldbuilding,
                                         const Slices* slices) {
  Slices loaded;
  // With no source at all, slices stays null and the formatters below answer empty text.
  if (slices == nullptr && (bible != nullptr || worldbuilding != nullptr)) {
    loaded = load_merged_worldbuilding_slices(bible, worldbuilding);
    slices = &loaded;
  }
  std::string world_block = format_worldbuilding_slices_for_prompt(slices);
  // Flat fields stand in whenever the slices give no text, whether they are null, empty or hold
  // only blank values.
  if (world_block.empty()) world_block = format_worldbuilding_for_prompt(worldbuilding);
  const std::string rules = format_world_setting_rules_for_prompt(bible);
  // The blank line goes in only when both parts have text; a single part is used as it is.
  std::string world_rules = world_block.empty() ? rules
                            : rules.empty()     ? world_block
                                                : text::strip(world_block + "\n\n" + rules);

  std::string taboos;
  // The tests run from the outside in because slices is const and operator[] there needs an
  // existing key. Only the taboos field of the culture dimension is looked up.
  if (slices != nullptr && slices->is_object() && slices->contains("culture") &&
      (*slices)["culture"].is_object() && (*slices)["culture"].contains("taboos")) {
    taboos = text::strip(value_text((*slices)["culture"]["taboos"]));
  }
  // A taboos value that is missing or blank after trimming falls back to the entity's flat field.
  if (taboos.empty() && worldbuilding != nullptr) taboos = text::strip(worldbuilding->taboos);

  ordered_json outputs = ordered_json::object();
  outputs["world_rules"] = world_rules;
  // The heading is added only in front of actual text, so an empty result stays empty.
  outputs["taboos"] =
      taboos.empty() ? std::string() : std::string(kCulturalTaboosHeading) + "\n" + taboos;
  outputs["atmosphere"] = format_style_notes_for_prompt(bible);
  return outputs;
}

}  // namespace vellumor::application::world
