/*
 * Turns tagged narrative events into dialogue lines, builds the prompt variables for one new line
 * of dialogue, and cleans the text generated from it. get_dialogue_whitelist does the event
 * reading and filtering, and get_recent_character_dialogues sorts and cuts its result. Those
 * recent entries can then be passed by a caller to dialogue_prompt_variables, which merges them
 * with the character's relationships and the scene text. The prompt and clean-up steps are static
 * and touch no stored events, so the caller supplies everything they use.
 */
#include "application/sandbox/sandbox_dialogue_service.h"

#include <algorithm>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/ports/prompt.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application::sandbox {

using nlohmann::ordered_json;
using ports::DialogueEntry;

namespace {

// Upper chapter bound given to the event query, so that narrowing to one chapter is left to the
// exact comparison in get_dialogue_whitelist.
constexpr int kSandboxMaxChapter = 9999;

// The order is the priority: sandbox_first takes the first key with text, so an entry with both
// "target_name" and "name" is shown under "target_name". The haystack search reads all of these
// keys instead.
const char* const kSandboxTargetKeys[] = {"target_name", "target", "character",
                                          "name",        "to",     "other"};
const char* const kSandboxRelationKeys[] = {"relation", "type", "label", "status", "description"};

// A value that is blank after trimming counts as missing, so the search moves on to the next key.
std::string sandbox_first(const ordered_json& map, const char* const* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string value = text::strip(json_fields::field_text(map, keys[i]));
    if (!value.empty()) return value;
  }
  return "";
}

std::string sandbox_relation_of(const ordered_json& entry) {
  return sandbox_first(entry, kSandboxRelationKeys, std::size(kSandboxRelationKeys));
}

// Falls back step by step. {"target": "李四", "relation": "师兄"} gives "李四：师兄", an entry with one of
// the two gives that one alone, and an object with neither is shown as raw JSON, so its data still
// reaches the prompt.
std::string sandbox_render_relationship(const ordered_json& entry) {
  if (!entry.is_object()) return text::strip(json_fields::value_text(entry));
  const std::string target =
      sandbox_first(entry, kSandboxTargetKeys, std::size(kSandboxTargetKeys));
  const std::string relation = sandbox_relation_of(entry);
  if (!target.empty() && !relation.empty()) return target + "：" + relation;
  if (!target.empty()) return target;
  if (!relation.empty()) return relation;
  return entry.dump();
}

// The texts of a relationship entry a name is looked for in.
std::string sandbox_relationship_haystack(const ordered_json& entry) {
  // An entry that is plain text has no fields to pick from, so the whole text is searched.
  if (!entry.is_object()) return json_fields::value_text(entry);
  std::vector<std::string> texts;
  for (const char* key : kSandboxTargetKeys) {
    const std::string value = text::strip(json_fields::field_text(entry, key));
    if (!value.empty()) texts.push_back(value);
  }
  for (const char* key : kSandboxRelationKeys) {
    const std::string value = text::strip(json_fields::field_text(entry, key));
    if (!value.empty()) texts.push_back(value);
  }
  // The space keeps a name from matching across the end of one field and the start of the next.
  return text::join(texts, " ");
}

std::string sandbox_or(const std::string& value, const char* fallback) {
  const std::string trimmed = text::strip(value);
  return trimmed.empty() ? fallback : trimmed;
}

// Cuts at the first ASCII colon, so a later colon stays in the result: "场景:a:b" gives "a:b". A tag
// without a colon gives "".
std::string sandbox_after_colon(const std::string& tag) {
  const std::size_t colon = tag.find(':');
  return colon == std::string::npos ? "" : text::strip(tag.substr(colon + 1));
}

}  // namespace

// ordered_json keeps the keys in the order written here.
ordered_json dialogue_entry_to_json(const DialogueEntry& entry) {
  return ordered_json{{"dialogue_id", entry.dialogue_id}, {"chapter", entry.chapter},
                      {"speaker", entry.speaker},         {"content", entry.content},
                      {"context", entry.context},         {"tags", entry.tags}};
}

std::vector<DialogueEntry> SandboxDialogueServiceImpl::get_dialogue_whitelist(
    const std::string& novel_id, const std::optional<int>& chapter_number,
    const std::optional<std::string>& speaker) {
  std::vector<DialogueEntry> entries;
  // Tags are stored as a JSON list: a dialogue tag's text starts right after a quote.
  for (const auto& event :
       events_.list_with_tag_marker(novel_id, kSandboxMaxChapter, {"\"对话:", "\"对白:"})) {
    std::vector<std::string> tags;
    if (event.contains("tags") && event["tags"].is_array()) {
      // A tag that is not a string is kept as its JSON text, so entry.tags has one element for
      // each stored tag.
      for (const auto& tag : event["tags"])
        tags.push_back(tag.is_string() ? tag.get<std::string>() : tag.dump());
    }
    // The parsed tags no longer carry the JSON quote used in the query markers, so the prefix is
    // tested here without it. The first dialogue tag decides the speaker, and later ones are
    // ignored.
    const auto dialogue_tag = std::find_if(tags.begin(), tags.end(), [](const std::string& tag) {
      return text::starts_with(tag, "对话:") || text::starts_with(tag, "对白:");
    });
    if (dialogue_tag == tags.end()) continue;
    DialogueEntry entry;
    entry.speaker = sandbox_after_colon(*dialogue_tag);
    // A tag such as "对话:" names nobody, and a line without a speaker is left out.
    if (entry.speaker.empty()) continue;
    const std::string summary =
        text::strip(event.contains("event_summary") && event["event_summary"].is_string()
                        ? event["event_summary"].get<std::string>()
                        : "");
    std::string content = summary;
    // Drops a leading speaker name from the summary: with speaker "张三", "张三：走吧" becomes "走吧".
    // Sizes are in bytes, and the full-width colon is longer than the ASCII one, so the length is
    // taken from the colon that matched.
    for (const char* colon : {":", "："}) {
      if (text::starts_with(summary, entry.speaker + colon)) {
        content = summary.substr(entry.speaker.size() + std::string(colon).size());
        break;
      }
    }
    entry.content = text::strip(content);
    // A summary holding only the speaker and a colon would leave nothing, so the full summary is
    // used. With no summary at all the entry is still returned, with empty content.
    if (entry.content.empty()) entry.content = summary;
    const auto scene_tag = std::find_if(tags.begin(), tags.end(), [](const std::string& tag) {
      return text::starts_with(tag, "场景:");
    });
    entry.context = scene_tag == tags.end() ? "" : sandbox_after_colon(*scene_tag);
    entry.dialogue_id =
        event.contains("event_id") ? json_fields::value_text(event["event_id"]) : "";
    entry.chapter = event.contains("chapter_number") && event["chapter_number"].is_number_integer()
                        ? event["chapter_number"].get<int>()
                        : 0;
    // dialogue_tag and scene_tag point into tags, so the vector is moved only after both have been
    // read.
    entry.tags = std::move(tags);
    // Both filters need an exact match. An event without an integer chapter number has chapter 0,
    // so a filter for a real chapter leaves it out.
    if (chapter_number && entry.chapter != *chapter_number) continue;
    if (speaker && entry.speaker != *speaker) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DialogueEntry> SandboxDialogueServiceImpl::get_recent_character_dialogues(
    const std::string& novel_id, const std::string& speaker, int limit) {
  // A negative limit must stop here: cast to size_t below, it would become a huge number and cut
  // nothing.
  if (speaker.empty() || limit <= 0) return {};
  auto entries = get_dialogue_whitelist(novel_id, std::nullopt, speaker);
  // Newest chapter first, and within a chapter the greater id in string order. Sorting has to come
  // before the cut, which keeps the front of the list.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DialogueEntry& a, const DialogueEntry& b) {
                     if (a.chapter != b.chapter) return a.chapter > b.chapter;
                     return a.dialogue_id > b.dialogue_id;
                   });
  if (entries.size() > static_cast<std::size_t>(limit))
    entries.resize(static_cast<std::size_t>(limit));
  return entries;
}

ordered_json SandboxDialogueServiceImpl::dialogue_prompt_variables(
    const ordered_json& character, const std::string& scene_prompt, const std::string& mental_state,
    const std::string& verbal_tic, const std::string& idle_behavior,
    const std::vector<ordered_json>* all_characters,
    const std::vector<DialogueEntry>& recent_dialogues) {
  const std::string name = text::strip(json_fields::field_text(character, "name"));
  // A missing or non-array value becomes an empty array, so the loops below need no further type
  // checks.
  const ordered_json relationships = character.is_object() && character.contains("relationships") &&
                                             character["relationships"].is_array()
                                         ? character["relationships"]
                                         : ordered_json::array();

  std::vector<std::string> relationship_lines;
  // The limit of six counts the entries looked at, including those that render blank.
  for (std::size_t i = 0; i < relationships.size() && i < 6; ++i) {
    const std::string rendered = sandbox_render_relationship(relationships[i]);
    if (!rendered.empty()) relationship_lines.push_back("- " + rendered);
  }
  const std::string relationship_block =
      relationship_lines.empty() ? "- 暂无明确关系记录" : text::join(relationship_lines, "\n");

  std::vector<std::string> related_lines;
  const std::string scene = text::strip(scene_prompt);
  // Lists known characters whose names occur in the scene text. The limit of three counts lines
  // written, so characters passed over do not use it up, and the order of all_characters decides
  // who gets in.
  if (!scene.empty() && all_characters != nullptr) {
    for (const auto& other : *all_characters) {
      if (related_lines.size() >= 3) break;
      const std::string other_name = text::strip(json_fields::field_text(other, "name"));
      if (other_name.empty() || other_name == name ||
          text::find_text(scene, other_name) == std::string::npos)
        continue;
      std::string relation;
      // The first relationship that mentions the other name wins. All relationships are searched
      // here, not just the six shown above.
      for (const auto& entry : relationships) {
        if (text::find_text(sandbox_relationship_haystack(entry), other_name) == std::string::npos)
          continue;
        // The line already starts with the other name, so the relation alone is preferred, as in
        // "- 李四；关系：师兄". Plain text entries have no relation field and are shown whole.
        relation = entry.is_object() ? sandbox_relation_of(entry) : "";
        if (relation.empty()) relation = sandbox_render_relationship(entry);
        break;
      }
      std::vector<std::string> pieces{"- " + other_name};
      if (!relation.empty()) pieces.push_back("关系：" + relation);
      const std::string description = text::strip(json_fields::field_text(other, "description"));
      if (!description.empty()) pieces.push_back("描述：" + description);
      related_lines.push_back(text::join(pieces, "；"));
    }
  }
  const std::string related_block =
      related_lines.empty() ? "- 场景描述里未点名其他已知角色" : text::join(related_lines, "\n");

  std::vector<std::string> history_lines;
  // Takes the first four in the caller's order, so the caller must put the preferred samples
  // first, as get_recent_character_dialogues does.
  for (std::size_t i = 0; i < recent_dialogues.size() && i < 4; ++i) {
    const auto& entry = recent_dialogues[i];
    const std::string chapter = "- 第" + std::to_string(entry.chapter) + "章";
    history_lines.push_back(entry.context.empty()
                                ? chapter + "：" + entry.content
                                : chapter + " / " + entry.context + "：" + entry.content);
  }
  const std::string history_block =
      history_lines.empty() ? "- 暂无历史对白样本" : text::join(history_lines, "\n");

  // Apart from character_name, each value has a placeholder for blank input, so the template does
  // not get an empty slot.
  return ordered_json{
      {"character_name", name},
      {"description", sandbox_or(json_fields::field_text(character, "description"), "暂无")},
      {"public_profile", sandbox_or(json_fields::field_text(character, "public_profile"), "暂无")},
      {"mental_state", sandbox_or(mental_state, "NORMAL")},
      {"verbal_tic", sandbox_or(verbal_tic, "无")},
      {"idle_behavior", sandbox_or(idle_behavior, "无")},
      {"relationship_block", relationship_block},
      {"related_block", related_block},
      {"history_block", history_block},
      {"scene_text", sandbox_or(scene_prompt, "（未提供场景）")}};
}

domain::Prompt SandboxDialogueServiceImpl::build_dialogue_generation_prompt(
    const ordered_json& character, const std::string& scene_prompt, const std::string& mental_state,
    const std::string& verbal_tic, const std::string& idle_behavior,
    const std::vector<ordered_json>* all_characters,
    const std::vector<DialogueEntry>& recent_dialogues,
    infrastructure::prompts::PromptRegistry* registry) {
  return infrastructure::prompts::render_required_prompt(
      kDialogueGenerationNode,
      dialogue_prompt_variables(character, scene_prompt, mental_state, verbal_tic, idle_behavior,
                                all_characters, recent_dialogues),
      registry);
}

// The layers come off from the outside in: fence, then speaker prefix, then quotes. "```json
// 张三：“走吧”```" becomes "张三：“走吧”", then "“走吧”", then "走吧". In another order the outer layer would
// hide the inner one from the start and end tests.
std::string SandboxDialogueServiceImpl::clean_generated_dialogue(
    const std::string& generated, const std::string& character_name) {
  std::string line = text::strip(generated);
  if (line.empty()) return "";
  if (text::starts_with(line, "```")) {
    line = text::strip(text::strip_chars(line, "`"));
    if (text::ascii_lower(line.substr(0, std::min<std::size_t>(4, line.size()))) == "json")
      line = text::strip(line.substr(4));
  }
  // The character's own name is tried before the general labels, and the loop stops after removing
  // one prefix.
  const std::string prefixes[] = {character_name + "：",
                                  character_name + ":",
                                  "对白：",
                                  "对白:",
                                  "台词：",
                                  "台词:",
                                  "对话：",
                                  "对话:"};
  for (const auto& prefix : prefixes) {
    // Without a name the first two would be a bare colon, not a speaker prefix.
    if (!prefix.empty() && text::starts_with(line, prefix) &&
        !(character_name.empty() && (prefix == "：" || prefix == ":"))) {
      line = text::strip(line.substr(prefix.size()));
      break;
    }
  }
  // A lone ASCII quote both starts and ends with itself, so without this check it would pass as a
  // pair.
  if (text::code_point_length(line) >= 2) {
    const std::pair<const char*, const char*> quotes[] = {{"“", "”"}, {"\"", "\""}, {"「", "」"}};
    for (const auto& [open, close] : quotes) {
      if (text::starts_with(line, open) && text::ends_with(line, close)) {
        // The indexes count code points, so a curly quote of several bytes is removed whole.
        line = text::strip(text::slice(line, 1, -1));
        break;
      }
    }
  }
  return line;
}

}  // namespace vellumor::application::sandbox
