// The after-chapter reconciliation and the character narrative profile.
#include <map>

#include "application/character/character_narrative_kernel.h"
#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/cast/unified_character.h"
#include "domain/causality/narrative_debt.h"
#include "domain/character_state/character_state.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/character_profile_reads.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application::character {

using nlohmann::ordered_json;

namespace {

auto& kernel_reconcile_log() {
  static auto logger = logging::get_logger("character.kernel");
  return logger;
}

// An empty needle counts as not found. Otherwise a blank name, taboo or profile would match in any
// text and raise false findings.
bool kernel_contains(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && text::find_text(haystack, needle) != std::string::npos;
}

// The common shape of a risk entry. The reconciliation adds the character's id and name to it,
// while the profile uses it as it is.
ordered_json kernel_risk(const std::string& type, const char* severity,
                         const std::string& message) {
  return ordered_json{{"type", type}, {"severity", severity}, {"message", message}};
}

ordered_json kernel_triple_summary(const domain::bible::Triple& triple) {
  return ordered_json{{"id", triple.id},
                      {"subject", triple.subject_id},
                      {"predicate", triple.predicate},
                      {"object", triple.object_id},
                      {"description", triple.description.value_or("")},
                      {"confidence", triple.confidence},
                      {"source_type", std::string(domain::bible::to_text(triple.source_type))},
                      {"tags", triple.tags},
                      {"related_chapters", triple.related_chapters}};
}

// The whole tag must match, with case; a tag that merely contains the word does not count.
bool kernel_has_tag(const domain::bible::Triple& triple, const char* tag) {
  for (const auto& item : triple.tags) {
    if (item == tag) return true;
  }
  return false;
}

}  // namespace

// Compares the chapter's text with the planned cast and reports mentions and risks, then copies
// the character states onto the unified characters. The text checks are plain substring searches,
// so their findings are hints for a reader and not proof.
ordered_json CharacterNarrativeKernelImpl::reconcile_after_chapter(
    const std::string& novel_id, int chapter_number, const std::string& chapter_text) {
  const KernelBible bible = read_bible(novel_id);
  const std::string node_id = get_chapter_node_id(novel_id, chapter_number);
  const std::vector<CastSlot> planned = slots_of_node(node_id, bible);
  // Holds pointers into planned, so that vector must not be changed from here on.
  std::map<std::string, const CastSlot*> planned_by_id;
  for (const auto& slot : planned) planned_by_id.emplace(slot.character_id, &slot);

  ordered_json unplanned = ordered_json::array();
  std::map<std::string, const ordered_json*> by_id;
  for (const auto& character : bible.characters) {
    const std::string id = kernel_character_id(character);
    const std::string name = kernel_text(character, "name");
    // Entered before the skip below, because the risk loop looks up planned characters here, and
    // those are just the ones the skip leaves out of the mention check.
    by_id.emplace(id, &character);
    if (id.empty() || name.empty() || planned_by_id.count(id) > 0) continue;
    if (kernel_contains(chapter_text, name))
      unplanned.push_back(ordered_json{{"character_id", id}, {"name", name}});
  }

  ordered_json risks = ordered_json::array();
  bool needs_review = false;
  for (const auto& slot : planned) {
    // Risks are looked for in major slots alone, the level whose lock line carries the hidden side
    // and the taboos.
    if (slot.importance != "major") continue;
    const auto found = by_id.find(slot.character_id);
    // A planned character that the bible no longer holds has no profile to check against.
    if (found == by_id.end()) continue;
    const ordered_json& character = *found->second;
    const std::string name = kernel_text(character, "name");
    const auto add_risk = [&](const std::string& type, const char* severity,
                              const std::string& message) {
      ordered_json risk{{"character_id", slot.character_id}, {"name", name}};
      // Puts type, severity and message behind the id and name already in the object.
      risk.update(kernel_risk(type, severity, message));
      risks.push_back(std::move(risk));
      // Just "high" asks for a review, and the flag stays set once raised. A chapter with nothing
      // but taboo collisions, which are "medium", returns false.
      needs_review = needs_review || std::string(severity) == "high";
    };
    const std::string hidden = kernel_text(character, "hidden_profile");
    const ordered_json reveal = character.value("reveal_chapter", ordered_json());
    // The same border as in kernel_t0_line: with a reveal chapter of 10, chapters up to 9 are
    // checked and chapter 10 is not. Without an integer reveal chapter there is no check.
    if (!hidden.empty() && reveal.is_number_integer() && chapter_number < reveal.get<int>()) {
      // The start of the hidden profile is specific to the character. The three fixed words are
      // general and may refer to someone else in the text, which is why the message speaks of a
      // possible leak.
      const std::string cues[] = {text::head(hidden, 12), "卧底", "真实身份", "隐藏身份"};
      bool leaked = false;
      for (const auto& cue : cues) leaked = leaked || kernel_contains(chapter_text, cue);
      // One entry however many cues were found.
      if (leaked)
        add_risk("hidden_profile_leak", "high",
                 "隐藏身份可能在第" + std::to_string(reveal.get<int>()) + "章前泄露");
    }
    const auto taboos = json_fields::field_texts(character, "moral_taboos");
    // Covers the same first four taboos that kernel_t0_line gives to the prompt, so the check does
    // not go beyond what the prompt showed.
    for (std::size_t i = 0; i < taboos.size() && i < 4; ++i) {
      const std::string taboo = text::strip(taboos[i]);
      // Finds a taboo only where the text repeats its wording. The full taboo is searched for;
      // just the message is shortened.
      if (kernel_contains(chapter_text, taboo))
        add_risk("taboo_collision", "medium", "正文触及角色禁忌：" + text::head(taboos[i], 80));
    }
  }

  // Runs whatever the checks found, so a chapter with risks still updates the unified characters.
  copy_states_onto_unified(novel_id, chapter_number);
  return ordered_json{{"checked", true},
                      {"planned_cast_count", planned.size()},
                      {"mentioned_unplanned", std::move(unplanned)},
                      {"consistency_risks", std::move(risks)},
                      {"needs_review", needs_review}};
}

// Does nothing unless both stores are present. An exception ends the copying and is logged, but
// the reconciliation still returns its findings.
void CharacterNarrativeKernelImpl::copy_states_onto_unified(const std::string& novel_id,
                                                            int chapter_number) {
  if (c_.character_states == nullptr || c_.unified_characters == nullptr) return;
  try {
    // One read of the book's characters: ids are per novel, so a state is
    // copied only onto this novel's character of that id.
    std::map<std::string, domain::unified::Character> characters;
    for (auto& character : c_.unified_characters->list_by_novel(novel_id))
      characters.emplace(character.id.value(), std::move(character));
    for (const auto& state : c_.character_states->get_by_novel(novel_id)) {
      auto found = characters.find(state.character_id);
      // A state without a unified character is passed over; none is created here.
      if (found == characters.end()) continue;
      // The last entry of the arc is taken as the present emotion; with an empty arc the emotion
      // is empty text.
      const std::string emotion =
          state.emotional_arc.empty() ? "" : state.emotional_arc.back().emotion;
      // The larger number wins, so reconciling an old chapter does not set the character back:
      // chapter 5 with a state last updated in chapter 8 passes 8.
      found->second.update_state(std::max(chapter_number, state.last_updated_chapter), emotion,
                                 state.current_state_summary);
      c_.unified_characters->save(found->second);
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(kernel_reconcile_log(), "sync unified character projection skipped: {}",
               error.what());
  }
}

// Gathers one character's sections from the bible, states, triples, cast history, events and
// debts. A null collaborator leaves its sections empty, so the result has the same keys in every
// case.
ordered_json CharacterNarrativeKernelImpl::get_character_narrative_profile(
    const std::string& novel_id, const std::string& character_id) {
  const KernelBible bible = read_bible(novel_id);
  // Points into bible, which has to live as long as the pointer is used. Null means that the id is
  // not in the bible, and the profile is then built from the other stores.
  const ordered_json* character = nullptr;
  for (const auto& item : bible.characters) {
    if (kernel_character_id(item) == character_id) {
      character = &item;
      break;
    }
  }
  // Falls back to the id when the character is unknown or has no name, so the later searches by
  // name have a non-blank text whenever the id is one.
  const std::string name = character != nullptr && !kernel_text(*character, "name").empty()
                               ? kernel_text(*character, "name")
                               : character_id;

  ordered_json base = ordered_json::object();
  if (character != nullptr) {
    const ordered_json reveal = character->value("reveal_chapter", ordered_json());
    const std::string mental_state = kernel_text(*character, "mental_state");
    // Every key is written even when the bible lacks it: texts become empty, lists and objects
    // take empty defaults, and a reveal chapter that is no integer becomes null.
    base = ordered_json{
        {"description", kernel_text(*character, "description")},
        {"public_profile", kernel_text(*character, "public_profile")},
        {"hidden_profile", kernel_text(*character, "hidden_profile")},
        {"reveal_chapter", reveal.is_number_integer() ? reveal : ordered_json(nullptr)},
        {"core_belief", kernel_text(*character, "core_belief")},
        {"moral_taboos", character->value("moral_taboos", ordered_json::array())},
        {"voice_profile", character->value("voice_profile", ordered_json::object())},
        {"active_wounds", character->value("active_wounds", ordered_json::array())},
        {"mental_state", mental_state.empty() ? "NORMAL" : mental_state},
        {"mental_state_reason", kernel_text(*character, "mental_state_reason")},
        {"verbal_tic", kernel_text(*character, "verbal_tic")},
        {"idle_behavior", kernel_text(*character, "idle_behavior")}};
  }

  ordered_json state = ordered_json::object();
  if (c_.character_states != nullptr) {
    // Without a stored state the section stays an empty object, not null.
    if (auto stored = c_.character_states->get(character_id, novel_id)) state = stored->to_dict();
  }

  std::vector<domain::bible::Triple> triples;
  if (c_.triples != nullptr) {
    try {
      std::vector<std::string> keys{character_id};
      // Triples may refer to the character by id or by name, so both are asked for. When the name
      // is just the fallback id, a second key would repeat the first.
      if (name != character_id) keys.push_back(name);
      triples = c_.triples->get_by_entity_ids_sync(novel_id, keys);
    } catch (const std::exception& error) {
      VLOG_DEBUG(kernel_reconcile_log(), "profile triples read failed novel={}: {}", novel_id,
                 error.what());
      triples.clear();
    }
  }
  ordered_json edges = ordered_json::array(), facts = ordered_json::array(),
               hidden = ordered_json::array(), foreshadow = ordered_json::array(),
               causal = ordered_json::array();
  // One triple can land in several lists, and each of them goes into facts. The first-appearance
  // row written on admission, whose object is a chapter, is a fact but no relationship edge.
  for (const auto& triple : triples) {
    const ordered_json summary = kernel_triple_summary(triple);
    facts.push_back(summary);
    if (triple.subject_type == "character" && triple.object_type == "character")
      edges.push_back(summary);
    // Either sign is enough, the tag or the word in the description, since a triple may carry one
    // without the other.
    if (kernel_has_tag(triple, "hidden") ||
        kernel_contains(triple.description.value_or(""), "隐藏"))
      hidden.push_back(summary);
    // The word may stand anywhere in the predicate here, whereas the causal predicates below must
    // match in full.
    if (kernel_contains(triple.predicate, "伏笔") || kernel_has_tag(triple, "foreshadow"))
      foreshadow.push_back(summary);
    for (const char* predicate : {"导致", "触发", "驱动", "阻止", "解决"}) {
      if (triple.predicate == predicate) causal.push_back(summary);
    }
  }

  ordered_json history = ordered_json::array();
  ordered_json samples = ordered_json::array();
  // Both reads below go through this connection, so without it the cast history and the samples
  // stay empty.
  if (c_.db != nullptr) {
    persistence::CharacterProfileReads profile_reads(*c_.db);
    if (c_.chapter_elements != nullptr) {
      try {
        // Ids are per novel: only slot rows on this novel's nodes count.
        for (const auto& row : profile_reads.cast_history(novel_id, character_id)) {
          history.push_back(
              ordered_json{{"number", row.value("number", nlohmann::json())},
                           {"title", row.value("title", nlohmann::json())},
                           {"importance", row.value("importance", nlohmann::json())},
                           {"relation_type", row.value("relation_type", nlohmann::json())},
                           {"notes", row.value("notes", nlohmann::json())}});
        }
      } catch (const std::exception& error) {
        VLOG_DEBUG(kernel_reconcile_log(), "profile cast history read failed novel={}: {}",
                   novel_id, error.what());
        // Discards rows collected before the failure, so a partial history is not taken for a
        // complete one.
        history = ordered_json::array();
      }
    }
    // Has its own try block, so a failed history read does not cost the samples.
    try {
      // The summary begins with the name and an ASCII colon, compared as
      // literal text (no pattern).
      const std::string prefix = name + ":";
      for (const auto& row : profile_reads.events_starting_with(novel_id, prefix)) {
        samples.push_back(
            ordered_json{{"chapter_number", row.value("chapter_number", nlohmann::json())},
                         {"event_summary", row.value("event_summary", nlohmann::json())}});
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(kernel_reconcile_log(), "profile dialogue samples read failed novel={}: {}",
                 novel_id, error.what());
      samples = ordered_json::array();
    }
  }

  ordered_json debts = ordered_json::array();
  if (c_.debts != nullptr) {
    std::vector<domain::NarrativeDebt> all;
    // Tells a failed read from an empty one. A novel without unresolved debts sets it to true and
    // is not asked for again; the second read happens only after an exception.
    bool read = false;
    try {
      all = c_.debts->get_unresolved(novel_id);
      read = true;
    } catch (const std::exception&) {
      // Handled below: the reconcile goes on without the debts.
    }
    if (!read) {
      try {
        all = c_.debts->get_by_novel(novel_id);
      } catch (const std::exception& error) {
        VLOG_DEBUG(kernel_reconcile_log(), "profile debts read failed novel={}: {}", novel_id,
                   error.what());
      }
    }
    for (const auto& debt : all) {
      // Only debts that mention the character count towards the 12, because the others are skipped
      // before the push. The first 12 in the store's order are kept.
      if (debts.size() >= 12) break;
      // A debt has no character field that is read here, so it is tied to the character by finding
      // the id or the name in either text.
      const bool mentions = kernel_contains(debt.description, character_id) ||
                            kernel_contains(debt.context, character_id) ||
                            kernel_contains(debt.description, name) ||
                            kernel_contains(debt.context, name);
      if (!mentions) continue;
      debts.push_back(ordered_json{
          {"id", debt.id},
          {"debt_type", std::string(domain::to_text(debt.debt_type))},
          {"description", debt.description},
          {"due_chapter", debt.due_chapter ? ordered_json(*debt.due_chapter) : ordered_json()},
          {"importance", debt.importance}});
    }
  }

  ordered_json risks = ordered_json::array();
  // These risks concern gaps in the bible entry, not a chapter's text, so they are not raised for
  // a character the bible lacks.
  if (character != nullptr) {
    // Matters for the prompt: without a reveal chapter kernel_t0_line gives the hidden side away
    // in every chapter.
    if (!kernel_text(*character, "hidden_profile").empty() &&
        !character->value("reveal_chapter", ordered_json()).is_number_integer())
      risks.push_back(
          kernel_risk("hidden_profile_without_reveal", "medium", "角色有隐藏面但没有揭示章节"));
    if (kernel_text(*character, "core_belief").empty())
      risks.push_back(kernel_risk("missing_core_belief", "low", "缺少核心信念锚点"));
    const ordered_json voice = character->value("voice_profile", ordered_json::object());
    const bool has_voice = voice.is_object() && !voice.empty();
    // Either a non-empty voice profile or a verbal tic is enough of an anchor; the risk needs both
    // to be missing.
    if (!has_voice && kernel_text(*character, "verbal_tic").empty())
      risks.push_back(kernel_risk("missing_voice", "low", "缺少声线锚点"));
  }

  // The sections are moved into the result and are left unspecified afterwards, so nothing may
  // read them below this point.
  return ordered_json{
      {"character_id", character_id},         {"name", name},
      {"base_profile", std::move(base)},      {"current_state", std::move(state)},
      {"cast_history", std::move(history)},   {"relationship_edges", std::move(edges)},
      {"knowledge_facts", std::move(facts)},  {"hidden_facts", std::move(hidden)},
      {"open_debts", std::move(debts)},       {"foreshadow_links", std::move(foreshadow)},
      {"causal_links", std::move(causal)},    {"recent_dialogue_samples", std::move(samples)},
      {"consistency_risks", std::move(risks)}};
}

}  // namespace vellumor::application::character
