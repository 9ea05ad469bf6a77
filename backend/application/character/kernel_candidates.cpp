// New character candidates of an outline and their admission into a plan.
#include <set>

#include "application/bible/bible_service.h"
#include "application/character/character_narrative_kernel.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/bible/triple.h"
#include "domain/character_state/character_state.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application::character {

using nlohmann::ordered_json;

namespace {

// The static local is built on the first call, so the logger is not requested while static objects
// of the program are still being set up.
auto& kernel_candidates_log() {
  static auto logger = logging::get_logger("character.kernel");
  return logger;
}

// Searched for in the whole outline, not in a candidate's name. One hit makes a walk-on of every
// run that is neither a known name, nor a location or excluded word, nor listed for the scene.
constexpr const char* kWalkOnWords[] = {"侍卫", "掌柜", "店主", "弟子", "路人",
                                        "守卫", "仆人", "使者", "小二"};

// Punctuation, digits, Latin letters and ideographs outside this range are not name characters, so
// they end a run.
bool kernel_is_name_char(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }

// Runs of 2 to 4 such characters, left to right without overlap, 4 when 4 are there.
std::vector<std::string> kernel_name_runs(const std::string& outline) {
  std::vector<std::string> runs;
  // Works on code points, so the lengths 2 and 4 count characters and no cut can fall inside a
  // UTF-8 sequence.
  const std::u32string chars = text::to_u32(outline);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (!kernel_is_name_char(chars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && kernel_is_name_char(chars[end])) ++end;
    // A stretch of 7 characters gives runs of 4 and 3. One of 5 gives a run of 4, and the single
    // character left over is dropped because a run needs at least 2.
    while (end - i >= 2) {
      const std::size_t take = std::min<std::size_t>(4, end - i);
      runs.push_back(text::to_utf8(chars.substr(i, take)));
      i += take;
    }
    i = end;
  }
  return runs;
}

// Without its dashes the UUID is 32 hex digits, so the callers' cuts of 8 and 12 hold hex digits
// alone. The same name gives the same digits on every call.
std::string kernel_uuid5_hex(const std::string& name) {
  return text::replace_all(ids::uuid5(ids::kNamespaceUrl, name), "-", "");
}

}  // namespace

// The chapter number stands in the id itself: the same name gets the same id again within a
// chapter, and a different one in another chapter.
std::string CharacterNarrativeKernelImpl::walk_on_id(int chapter_number, const std::string& name) {
  return "ephemeral-" + std::to_string(chapter_number) + "-" + kernel_uuid5_hex(name).substr(0, 8);
}

// The novel id is hashed together with the name, so a name used in two novels yields two ids.
// Admitting the name again in the same novel finds the id it had before.
std::string CharacterNarrativeKernelImpl::admitted_character_id(const std::string& novel_id,
                                                                const std::string& name) {
  return "char-" + kernel_uuid5_hex(novel_id + name).substr(0, 12);
}

// The predicate belongs to the hashed text, which keeps the two rows written for one character
// apart.
std::string CharacterNarrativeKernelImpl::admitted_triple_id(const std::string& novel_id,
                                                             const std::string& character_id,
                                                             const std::string& predicate) {
  return ids::uuid5(ids::kNamespaceUrl,
                    "character-kernel/" + novel_id + "/" + character_id + "/" + predicate);
}

// Reads the bible for its location names alone; the known names come from the caller. plan_cast
// has the bible at hand and calls detect_with_bible directly, which saves a second read.
std::vector<NewCharacterCandidate> CharacterNarrativeKernelImpl::detect_new_character_candidates(
    const std::string& novel_id, int /*chapter_number*/, const std::string& outline,
    const std::vector<std::string>& known_names,
    const std::optional<std::vector<std::string>>& scene_characters) {
  return detect_with_bible(outline, known_names, read_bible(novel_id).location_names,
                           scene_characters);
}

// Collects names from the scene list and from the outline's runs, drops the known ones and grades
// the rest. The first matching branch decides, so the order of the branches is part of the rule.
std::vector<NewCharacterCandidate> CharacterNarrativeKernelImpl::detect_with_bible(
    const std::string& outline, const std::vector<std::string>& known_names,
    const std::vector<std::string>& location_names,
    const std::optional<std::vector<std::string>>& scene_characters) {
  const std::set<std::string> known(known_names.begin(), known_names.end());
  const std::set<std::string> locations(location_names.begin(), location_names.end());
  std::set<std::string> explicit_names;
  // Without a scene list this set stays empty, and then no candidate can be recommended for
  // creation.
  if (scene_characters) explicit_names.insert(scene_characters->begin(), scene_characters->end());
  // std::set orders UTF-8 texts bytewise, which is code-point order.
  std::set<std::string> names = explicit_names;
  // A name that is both listed and found in the outline is held once, and is still graded as
  // listed because the grading looks it up in explicit_names.
  for (auto& run : kernel_name_runs(outline)) names.insert(std::move(run));
  bool walk_on_outline = false;
  for (const char* word : kWalkOnWords)
    walk_on_outline = walk_on_outline || text::find_text(outline, word) != std::string::npos;

  std::vector<NewCharacterCandidate> candidates;
  for (const auto& name : names) {
    // Ignored candidates count towards this cap too. Names are taken in code-point order, not by
    // confidence, so with many runs the later ones are not graded. Empty and known names use up no
    // place.
    if (candidates.size() >= static_cast<std::size_t>(kMaxCandidates)) break;
    if (name.empty() || known.count(name) > 0) continue;
    NewCharacterCandidate candidate;
    candidate.name = name;
    candidate.evidence = name;
    // Tested before the scene list, so a place name that the scene lists among its characters is
    // still not turned into a character.
    if (locations.count(name) > 0 || non_character_words_->count(name) > 0) {
      candidate.recommendation = kPolicyIgnore;
      candidate.narrative_function = "non_character_entity";
      candidate.confidence = 0.7;
      candidate.reason = "已匹配为地点/组织/普通叙述词，不创建角色";
    } else if (explicit_names.count(name) > 0) {
      candidate.recommendation = kPolicyCreate;
      candidate.narrative_function = "explicit_scene_cast";
      candidate.confidence = 0.82;
      // Besides the outline-wide flag, a name's own ending is enough: "黑衣人甲" counts as a walk-on
      // even when the outline holds none of the walk-on words.
      candidate.reason = "场记明确列为出镜角色，自动创建最小角色档案";
    } else if (walk_on_outline || text::ends_with(name, "甲") || text::ends_with(name, "乙")) {
      candidate.recommendation = kPolicyEphemeral;
      candidate.narrative_function = "walk_on";
      candidate.confidence = 0.62;
      candidate.reason = "更像本章一次性功能人物，只写入本章出场合同";
    } else {
      // admit_candidates acts on neither kind of ignored candidate; they stay in the plan as a
      // record with their reason.
      candidate.recommendation = kPolicyIgnore;
      candidate.narrative_function = "weak_name_candidate";
      candidate.confidence = 0.45;
      candidate.reason = "仅由弱启发式识别，证据不足";
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// apply_cast_plan calls this before it writes the slots, so the slots added here are stored in the
// same pass. They are appended without regard to the character limit that plan_cast applied.
void CharacterNarrativeKernelImpl::admit_candidates(ChapterCastPlan& plan) {
  const auto candidates = plan.new_character_candidates;  // the slots grow while we walk
  for (const auto& candidate : candidates) {
    if (candidate.recommendation == kPolicyEphemeral) {
      CastSlot slot;
      // A walk-on gets a slot and nothing else: no bible entry, state or triple is written for
      // this id.
      slot.character_id = walk_on_id(plan.chapter_number, candidate.name);
      slot.name = candidate.name;
      slot.importance = "minor";
      slot.notes.scene_function = candidate.narrative_function;
      slot.notes.new_character_policy = kPolicyEphemeral;
      plan.slots.push_back(std::move(slot));
    } else if (candidate.recommendation == kPolicyCreate) {
      admit_bible_character(plan, candidate);
    }
  }
}

// Writes the character to the bible, the state store and the triples, then adds its slot. Each
// store may be null and has its own try block, so an exception from one leaves the others to be
// written.
void CharacterNarrativeKernelImpl::admit_bible_character(ChapterCastPlan& plan,
                                                         const NewCharacterCandidate& candidate) {
  const std::string id = admitted_character_id(plan.novel_id, candidate.name);
  const std::string chapter = std::to_string(plan.chapter_number);
  if (c_.bible_service != nullptr) {
    try {
      c_.bible_service->add_character(
          plan.novel_id, ordered_json{{"id", id},
                                      {"name", candidate.name},
                                      {"description", "自动准入角色：" + candidate.reason},
                                      {"relationships", ordered_json::array()}});
    } catch (const std::exception& error) {
      VLOG_DEBUG(kernel_candidates_log(), "auto create bible character skipped: {}", error.what());
    }
  }
  if (c_.character_states != nullptr) {
    try {
      // Written only when no state is stored yet. Applying a plan again must not put the
      // first-appearance summary over a state that later chapters have moved on.
      if (!c_.character_states->get(id, plan.novel_id)) {
        domain::CharacterState state;
        state.character_id = id;
        state.novel_id = plan.novel_id;
        state.current_state_summary =
            "第" + chapter + "章首次登场：" + candidate.narrative_function;
        state.last_updated_chapter = plan.chapter_number;
        state.emotional_arc.emplace_back(plan.chapter_number, "初登场", candidate.reason, 3);
        c_.character_states->save(state);
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(kernel_candidates_log(), "init character state skipped: {}", error.what());
    }
  }
  if (c_.triples != nullptr) {
    struct TripleRow {
      const char* predicate;
      const char* object_type;
      std::string object_id;
      double confidence;
      std::string description;
      std::string object_label;
    };
    // One row says what the character is, the other ties it to the chapter of its first
    // appearance; the chapter number serves as the object id in text form.
    const TripleRow rows[] = {
        {"是", "concept", "人物", 0.55, candidate.name + "：" + candidate.reason, "人物"},
        {"首次出场", "chapter", chapter, 0.65, candidate.name + "首次出场于第" + chapter + "章",
         "第" + chapter + "章"},
    };
    for (const auto& row : rows) {
      // The try block sits inside the loop, so a failure on the first row does not keep the second
      // from being saved.
      try {
        domain::bible::TripleInit init;
        // Derived, not random: a plan applied again (the prompt assembly applies
        // one per assembled chapter) upserts the same two rows.
        init.id = admitted_triple_id(plan.novel_id, id, row.predicate);
        init.novel_id = plan.novel_id;
        init.subject_type = "character";
        init.subject_id = id;
        init.predicate = row.predicate;
        init.object_type = row.object_type;
        init.object_id = row.object_id;
        init.confidence = row.confidence;
        init.source_type = "auto_inferred";
        init.source_chapter_id = chapter;
        init.first_appearance = chapter;
        init.description = row.description;
        init.tags = ordered_json::array({"character_kernel", "auto_inferred"});
        init.attributes = ordered_json{{"subject_label", candidate.name},
                                       {"object_label", row.object_label},
                                       {"status", "auto_inferred"}};
        c_.triples->save(domain::bible::Triple(init));
      } catch (const std::exception& error) {
        VLOG_DEBUG(kernel_candidates_log(), "persist character triple skipped: {}", error.what());
      }
    }
  }
  // Reached even when a store is null or has thrown, so the chapter's cast names the character in
  // any case.
  CastSlot slot;
  slot.character_id = id;
  slot.name = candidate.name;
  slot.importance = "normal";
  slot.notes.scene_function = candidate.narrative_function;
  slot.notes.new_character_policy = kPolicyCreate;
  slot.notes.allowed_change = "首次登场，只建立最小性格轮廓";
  plan.slots.push_back(std::move(slot));
}

}  // namespace vellumor::application::character
