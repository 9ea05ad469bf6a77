/*
 * Derives state actions from a chapter's text by fixed text rules. The stripped text yields a
 * scene action, then a note for each character found, the residue if there is one, and the
 * completed event last. Place, open action and residue are read from the tail, while names are
 * searched in the whole chapter. Action ids are hashes of their inputs, so extracting the same
 * text again gives the same scene, residue and completion ids.
 */
#include "application/evolution/evolution_action_extractor.h"

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::application::evolution {
namespace {

using Json = nlohmann::ordered_json;
using domain::evolution::EvolutionAction;

constexpr std::size_t kTailChars = 500;
constexpr std::size_t kUnresolvedWindow = 80;
constexpr std::size_t kUnresolvedKeep = 120;

// Built once, on first use, and shared after that. Group 2 is the place, 2 to 18 characters
// without sentence punctuation, and the match must end in a position word or mark: "他回到客栈。" gives
// "客栈".
const text::Regex& location_pattern() {
  static const text::Regex pattern(
      "(在|于|回到|来到)([^，。！？\\n]{2,18})(?:里|中|前|后|外|内|。|，)");
  return pattern;
}

// The kind is part of the hashed text, so equal values in two sorts of action still get different
// ids.
std::string action_id_for(const std::string& novel_id, int chapter_number, const char* kind,
                          const std::string& value) {
  return ids::sha1_hex(novel_id + ":" + std::to_string(chapter_number) + ":" + kind + ":" + value);
}

// The flags as the actions' evidence. The governance report they carry is
// the book's own record (its row keeps it, with what the author reviewed):
// the evidence names it, a copy was two thirds of every snapshot's actions.
Json evidence_refs(const Json& evidence) {
  // Works on a copy, so the caller's evidence keeps its full report.
  Json refs = evidence;
  const auto report = refs.find("governance_report");
  if (report != refs.end() && report->is_object()) {
    const auto id = report->find("report_id");
    *report = id != report->end() ? Json{{"report_id", *id}} : Json::object();
  }
  return refs;
}

}  // namespace

std::string extract_location(const std::string& tail) {
  const auto match = location_pattern().search(tail);
  return match ? text::strip(match->group(2)) : std::string();
}

std::vector<std::string> extract_unresolved_actions(const std::string& tail) {
  // The cue must stand in the last 80 characters, but the last 120 are kept, so some of the text
  // leading up to it comes along. The first cue found returns, so there is at most one entry.
  const std::string window = text::tail(tail, kUnresolvedWindow);
  for (const char* cue : {"？", "?", "拔剑", "冲向", "推开", "正要", "尚未"}) {
    if (text::find_text(window, cue) != std::string::npos)
      return {text::strip(text::tail(tail, kUnresolvedKeep))};
  }
  return {};
}

std::string extract_residue(const std::string& tail) {
  std::vector<std::string> hits;
  for (const char* cue :
       {"沉默", "杀机", "戒备", "不信任", "愤怒", "恐惧", "痛苦", "犹豫", "僵住"}) {
    // Stops at four hits, which follow the order of the cue list and not their order in the
    // chapter.
    if (hits.size() < 4 && text::find_text(tail, cue) != std::string::npos) hits.emplace_back(cue);
  }
  return hits.empty() ? std::string() : "章末残留情绪/张力：" + text::join(hits, "、");
}

std::vector<EvolutionAction> EvolutionActionExtractorImpl::extract(const std::string& novel_id,
                                                                   int chapter_number,
                                                                   const std::string& content,
                                                                   const Json& evidence) {
  const std::string trimmed = text::strip(content);
  // A blank chapter yields no actions at all, not even the completed event.
  if (trimmed.empty()) return {};
  const std::string tail = text::tail(trimmed, kTailChars);

  // The explicit array keeps this a list even with one entry, so the flags can be appended. Every
  // action carries the same list.
  Json refs = Json::array(
      {Json{{"type", "chapter"}, {"novel_id", novel_id}, {"chapter_number", chapter_number}}});
  if (evidence.is_object() && !evidence.empty()) {
    refs.push_back(Json{{"type", "aftermath_flags"}, {"payload", evidence_refs(evidence)}});
  }

  std::vector<EvolutionAction> actions;
  EvolutionAction scene;
  scene.action_id = action_id_for(novel_id, chapter_number, "scene", tail);
  scene.type = "SET_SCENE_STATE";
  scene.confidence = 0.45;
  scene.payload = Json{{"time_anchor", "chapter:" + std::to_string(chapter_number)},
                       {"location", extract_location(tail)},
                       {"unresolved_actions", extract_unresolved_actions(tail)}};
  scene.source_refs = refs;
  actions.push_back(std::move(scene));

  if (cast_) {
    std::vector<CastMember> cast;
    try {
      cast = cast_(novel_id);
    } catch (const std::exception&) {
      cast.clear();  // the scene and the event still stand without the cast
    }
    for (const auto& member : cast) {
      const std::string name = text::strip(member.name);
      // A member without an id or a name is passed over; an empty name could not identify anyone
      // in the text.
      if (member.id.empty() || name.empty() || text::find_text(trimmed, name) == std::string::npos)
        continue;
      EvolutionAction seen;
      // Hashes the id, not the name, so renaming a character leaves the action id for this chapter
      // unchanged.
      seen.action_id = action_id_for(novel_id, chapter_number, "character", member.id);
      seen.type = "NOTE_CHARACTER";
      seen.confidence = 0.6;
      seen.payload = Json{{"character_id", member.id}, {"name", name}};
      seen.source_refs = refs;
      actions.push_back(std::move(seen));
    }
  }

  const std::string residue = extract_residue(tail);
  if (!residue.empty()) {
    EvolutionAction action;
    action.action_id = action_id_for(novel_id, chapter_number, "residue", residue);
    action.type = "SET_EMOTIONAL_RESIDUE";
    action.confidence = 0.5;
    action.payload = Json{{"description", residue}};
    action.source_refs = refs;
    actions.push_back(std::move(action));
  }

  EvolutionAction complete;
  complete.action_id = action_id_for(novel_id, chapter_number, "complete",
                                     std::to_string(text::code_point_length(trimmed)));
  complete.type = "COMPLETE_EVENT";
  complete.confidence = 1.0;
  // Names the event by the first 12 hex digits of the text's hash, as in
  // chapter:1:saved:8e28f0a4a284: the same text names the same event, and an edited text another.
  complete.payload = Json{{"event_id", "chapter:" + std::to_string(chapter_number) +
                                           ":saved:" + ids::sha1_hex(trimmed).substr(0, 12)}};
  // The list may be moved only here, at its last use; the earlier actions needed copies.
  complete.source_refs = std::move(refs);
  actions.push_back(std::move(complete));
  return actions;
}

}  // namespace vellumor::application::evolution
