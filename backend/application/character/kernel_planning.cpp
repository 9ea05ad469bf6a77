// Cast planning, stored slots, applying a plan and the prompt locks.
#include <algorithm>
#include <map>
#include <tuple>

#include "application/bible/bible_records.h"
#include "application/bible/bible_service.h"
#include "application/character/character_narrative_kernel.h"
#include "application/character/non_character_words.h"
#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/bible/bible_repository.h"
#include "domain/structure/chapter_element_repository.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::character {

using nlohmann::ordered_json;

namespace {

auto& kernel_planning_log() {
  static auto logger = logging::get_logger("character.kernel");
  return logger;
}

// The rank orders characters in plan_cast, lower first; slot_importance is the level that later
// picks the tier of the prompt locks.
struct KernelImportanceRow {
  const char* text;
  int rank;
  const char* slot_importance;
};

// Rank and slot level are separate on purpose: "major_supporting" sorts level with "major" at rank
// 1, but its slot is "normal" and so gets the shorter lock line.
constexpr KernelImportanceRow kKernelImportance[] = {
    {"protagonist", 0, "major"},       {"major", 1, "major"},
    {"major_supporting", 1, "normal"}, {"important_supporting", 2, "normal"},
    {"supporting", 3, "normal"},       {"minor", 4, "minor"},
    {"background", 5, "minor"},
};

// The importance a Chinese text names: the lead, a major or plain supporting
// part, a walk-on; empty when it names none of them.
std::string chinese_importance(const std::string& text) {
  const auto has = [&text](const char* word) { return text.find(word) != std::string::npos; };
  // The longer words must be tested first, because "配角" is part of "主要配角" and "重要配角" and would
  // reduce both to plain supporting.
  if (has("主要配角") || has("重要配角")) return "major_supporting";
  if (has("配角")) return "supporting";
  if (has("主角") || has("主人公")) return "protagonist";
  if (has("龙套") || has("路人") || has("群演")) return "minor";
  return "";
}

// The character's own importance (or role), else one read off its description.
// The bible's roles are Chinese role words ("主角", "导师"): the lead among them
// is the protagonist, and a role word of the core cast a supporting part.
std::string kernel_importance_text(const ordered_json& character) {
  // The first key with a non-blank value decides, and the description is then not consulted.
  // Lower-casing lets "Major" match the table.
  for (const char* key : {"importance", "role"}) {
    const std::string value = text::to_lower(text::strip(kernel_text(character, key)));
    if (value.empty()) continue;
    for (const auto& row : kKernelImportance) {
      if (value == row.text) return value;
    }
    const std::string named = chinese_importance(value);
    if (!named.empty()) return named;
    // An unrecognised word is returned as it stands. "导师" matches no row, so kernel_rank_of gives
    // it the fallback of rank 4 with a "normal" slot.
    return value;
  }
  const std::string description = kernel_text(character, "description");
  // The wizard keeps a character's role as the lead of its description
  // ("主角 - …"): that word decides before any word further in.
  if (const auto lead = description.find(" - "); lead != std::string::npos) {
    // Only the part before the first " - " is examined. "主角 - 曾是配角" gives protagonist, although
    // the whole text would give supporting. A lead without a known word gives supporting at once,
    // whatever follows it.
    const std::string named = chinese_importance(text::strip(description.substr(0, lead)));
    return named.empty() ? "supporting" : named;
  }
  if (description.find("主角") != std::string::npos ||
      description.find("主人公") != std::string::npos)
    return "protagonist";
  if (description.find("主要配角") != std::string::npos) return "major_supporting";
  // Also the result for an empty description, so a character without any hint sorts at rank 3.
  return "supporting";
}

// The first value is the sort rank, the second the slot importance; both come from the same table
// row, so they cannot disagree.
std::pair<int, std::string> kernel_rank_of(const ordered_json& character) {
  const std::string importance = kernel_importance_text(character);
  for (const auto& row : kKernelImportance) {
    if (importance == row.text) return {row.rank, row.slot_importance};
  }
  // Sorts with the minor parts but keeps a "normal" slot, so a character with an unusual role word
  // still gets a full T1 line once chosen.
  return {4, "normal"};
}

// Gives at most three entries, one for the belief and two for taboos. kernel_t0_line prints up to
// four, so none of those made here is cut off there.
std::vector<std::string> kernel_forbidden_drift(const ordered_json& character) {
  std::vector<std::string> drift;
  const std::string belief = kernel_text(character, "core_belief");
  if (!belief.empty()) drift.push_back("不得无因违背核心信念：" + text::head(belief, 80));
  const auto taboos = json_fields::field_texts(character, "moral_taboos");
  for (std::size_t i = 0; i < taboos.size() && i < 2; ++i)
    drift.push_back("不得无因越过禁忌：" + text::head(taboos[i], 80));
  return drift;
}

// Builds a slot for a bible character that has no stored one. The flag named says that the outline
// or the scene list mentions the character, and it changes importance, function and pressure.
CastSlot kernel_new_slot(const ordered_json& character, bool named) {
  CastSlot slot;
  slot.character_id = kernel_character_id(character);
  slot.name = kernel_text(character, "name");
  slot.importance = kernel_rank_of(character).second;
  // A minor character that the chapter names would otherwise land in T2, whose line forbids it to
  // take the focus.
  if (named && slot.importance == "minor") slot.importance = "normal";
  // The lead carries the chapter's point of view unless the outline names a
  // part for them.
  slot.notes.scene_function =
      named ? "conflict" : (kernel_rank_of(character).first == 0 ? "pov" : "support");
  slot.notes.dramatic_pressure = named ? "由本章大纲点名出场" : "";
  slot.notes.allowed_change = "允许轻微状态推进，不允许无因性格反转";
  slot.notes.forbidden_drift = kernel_forbidden_drift(character);
  return slot;
}

// The limit is clamped to the number of parts; without that the end iterator would run past the
// vector.
std::string kernel_join(const std::vector<std::string>& parts, std::size_t limit,
                        const char* separator) {
  std::vector<std::string> first(parts.begin(), parts.begin() + std::min(limit, parts.size()));
  return text::join(first, separator);
}

// The full line for a major slot. Fields that are missing add no segment, so its length follows
// what the bible holds. Lengths and counts are capped for most segments to keep the prompt small.
std::string kernel_t0_line(const ordered_json& character, const CastSlot& slot,
                           int chapter_number) {
  std::vector<std::string> parts{"- " + kernel_text(character, "name")};
  const std::string public_profile = kernel_text(character, "public_profile");
  const std::string description = kernel_text(character, "description");
  if (!public_profile.empty()) {
    parts.push_back("公开面:" + public_profile);
  } else if (!description.empty()) {
    // The description stands in for a missing public profile and is shortened; a written public
    // profile is used whole.
    parts.push_back("公开面:" + text::head(description, 160));
  }
  const std::string hidden = kernel_text(character, "hidden_profile");
  if (!hidden.empty()) {
    const ordered_json reveal = character.value("reveal_chapter", ordered_json());
    // With a reveal chapter of 10, chapter 9 gets just the ban on leaking the identity, and
    // chapter 10 gets the hidden side itself. Without an integer reveal chapter the hidden side is
    // given in every chapter.
    if (!reveal.is_number_integer() || chapter_number >= reveal.get<int>()) {
      parts.push_back("隐藏面:" + text::head(hidden, 160));
    } else {
      parts.push_back("知识边界: 第" + std::to_string(reveal.get<int>()) + "章前不得泄露隐藏身份");
    }
  }
  const std::string belief = kernel_text(character, "core_belief");
  if (!belief.empty()) parts.push_back("核心信念:" + text::head(belief, 220));
  const auto taboos = json_fields::field_texts(character, "moral_taboos");
  for (std::size_t i = 0; i < taboos.size() && i < 4; ++i)
    parts.push_back("禁忌:" + text::head(taboos[i], 120));
  const ordered_json wounds = character.value("active_wounds", ordered_json::array());
  // The key may be present with another type, such as null, in which case the default array is not
  // used; hence the check before indexing.
  if (wounds.is_array()) {
    for (std::size_t i = 0; i < wounds.size() && i < 3; ++i) {
      // A skipped entry still uses up one of the three places, because the cap is on the index.
      if (!wounds[i].is_object()) continue;
      const std::string trigger = text::head(kernel_text(wounds[i], "trigger"), 80);
      const std::string effect = text::head(kernel_text(wounds[i], "effect"), 80);
      if (!trigger.empty() || !effect.empty())
        parts.push_back("创伤触发:" + trigger + "->" + effect);
    }
  }
  const ordered_json voice = character.value("voice_profile", ordered_json::object());
  if (voice.is_object() && !voice.empty()) {
    std::vector<std::string> values;
    std::string style = kernel_text(voice, "style");
    // The style may be stored under either key; "style" wins when both are filled.
    if (style.empty()) style = kernel_text(voice, "voice_style");
    for (const std::string& value :
         {style, kernel_text(voice, "sentence_pattern"), kernel_text(voice, "speech_tempo")}) {
      if (!value.empty()) values.push_back(value);
    }
    parts.push_back("声线:" + text::join(values, " / "));
  }
  const std::string mental_state = kernel_text(character, "mental_state");
  if (!mental_state.empty()) {
    const std::string reason = kernel_text(character, "mental_state_reason");
    parts.push_back("当前状态:" + mental_state + (reason.empty() ? "" : "(" + reason + ")"));
  }
  // These two segments come from the slot's notes, not from the bible, so a stored slot can carry
  // limits of its own for the chapter.
  if (!slot.notes.knowledge_boundary.empty())
    parts.push_back("知识边界:" + kernel_join(slot.notes.knowledge_boundary, 3, "；"));
  if (!slot.notes.forbidden_drift.empty())
    parts.push_back("禁止漂移:" + kernel_join(slot.notes.forbidden_drift, 4, "；"));
  return text::join(parts, " | ");
}

// The short line for a normal slot holds the state, the function and the pressure. It leaves out
// profile, hidden side, belief and taboos, which are kept for major slots.
std::string kernel_t1_line(const ordered_json& character, const CastSlot& slot) {
  std::vector<std::string> parts{"- " + kernel_text(character, "name")};
  const std::string mental_state = kernel_text(character, "mental_state");
  if (!mental_state.empty()) parts.push_back("状态:" + mental_state);
  if (!slot.notes.scene_function.empty()) parts.push_back("场景功能:" + slot.notes.scene_function);
  if (!slot.notes.dramatic_pressure.empty())
    parts.push_back("压力:" + slot.notes.dramatic_pressure);
  return text::join(parts, " | ");
}

// The newline goes in front of every line but the first, so a tier neither starts nor ends with an
// empty line and an unused tier stays an empty string.
void kernel_append_line(std::string& tier, const std::string& line) {
  if (line.empty()) return;
  if (!tier.empty()) tier += "\n";
  tier += line;
}

}  // namespace

// "character_id" wins over "id" when both are filled. Slots, activity and bible entries are
// matched through this one function, so they must not read the keys on their own.
std::string kernel_character_id(const ordered_json& character) {
  const std::string id = kernel_text(character, "character_id");
  return id.empty() ? kernel_text(character, "id") : id;
}

std::string kernel_text(const ordered_json& map, const char* key) {
  return json_fields::field_text(map, key);
}

// No value means that the scene gave no usable list; an empty vector means a list without names.
// Order and duplicates are kept, since the planning code puts the names into sets itself.
std::optional<std::vector<std::string>> scene_characters_of(const ordered_json& scene_director) {
  if (!scene_director.is_object() || !scene_director.contains("characters") ||
      !scene_director["characters"].is_array())
    return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : scene_director["characters"]) {
    // Stripped because the names are later compared exactly with those of the bible; "李青 " would
    // otherwise pass for a new character.
    const std::string name = text::strip(json_fields::value_text(entry));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The collaborator pointers may be null and are tested before use. The word list has no such test:
// detect_with_bible dereferences it directly.
CharacterNarrativeKernelImpl::CharacterNarrativeKernelImpl(Collaborators collaborators)
    : c_(collaborators), non_character_words_(non_character_words()) {}

// The repository is preferred. The service is asked only when there is no repository, not when the
// repository finds nothing. An absent bible and a failed read both give an empty result, so
// callers need no error path.
KernelBible CharacterNarrativeKernelImpl::read_bible(const std::string& novel_id) {
  KernelBible bible;
  try {
    if (c_.bible_repository != nullptr) {
      if (novel_id.empty()) return bible;
      const auto stored = c_.bible_repository->get_by_novel_id(domain::NovelId(novel_id));
      if (!stored) return bible;
      for (const auto& character : stored->characters())
        bible.characters.push_back(bible_records::character(character));
      for (const auto& location : stored->locations())
        bible.location_names.push_back(location.name());
    } else if (c_.bible_service != nullptr) {
      const auto record = c_.bible_service->get_bible_by_novel(novel_id);
      if (!record) return bible;
      for (const auto& character : record->value("characters", ordered_json::array()))
        bible.characters.push_back(character);
      for (const auto& location : record->value("locations", ordered_json::array()))
        bible.location_names.push_back(kernel_text(location, "name"));
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(kernel_planning_log(), "bible read failed novel={}: {}", novel_id, error.what());
    // A fresh object, not the one being filled: an exception halfway must not pass on a cast list
    // that looks complete.
    return KernelBible{};
  }
  return bible;
}

// An empty string stands for no node, no store and a failed lookup alike. apply_cast_plan stops on
// it, while the planning and reading paths go on without stored slots.
std::string CharacterNarrativeKernelImpl::get_chapter_node_id(const std::string& novel_id,
                                                              int chapter_number) {
  if (c_.story_nodes == nullptr) return "";
  try {
    // The window of one number: the first chapter node of that number in
    // structure order, without reading the book's other nodes.
    const auto nodes =
        c_.story_nodes->get_chapter_nodes_in_range(novel_id, chapter_number, chapter_number);
    for (const auto& node : nodes) {
      if (node.number == chapter_number) return node.id;
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(kernel_planning_log(), "chapter node lookup failed novel={} ch={}: {}", novel_id,
               chapter_number, error.what());
  }
  return "";
}

// Turns the stored cast rows of a node into slots, in the order the store returns them. The bible
// supplies just the display names.
std::vector<CastSlot> CharacterNarrativeKernelImpl::slots_of_node(const std::string& node_id,
                                                                  const KernelBible& bible) {
  std::vector<CastSlot> slots;
  if (node_id.empty() || c_.chapter_elements == nullptr) return slots;
  std::map<std::string, std::string> names;
  for (const auto& character : bible.characters)
    names.emplace(kernel_character_id(character), kernel_text(character, "name"));
  for (const auto& row : c_.chapter_elements->get_planned_cast_sync(node_id)) {
    CastSlot slot;
    slot.character_id = row.element_id;
    const auto named = names.find(row.element_id);
    // A row whose character is not in the bible, such as a walk-on, shows its id as its name.
    slot.name = named != names.end() ? named->second : row.element_id;
    const std::string importance = text::to_lower(row.importance);
    // The lock tiers know just these three levels; other stored text falls back to "normal", so it
    // cannot slip into the T2 branch by accident.
    slot.importance = (importance == "major" || importance == "normal" || importance == "minor")
                          ? importance
                          : "normal";
    slot.relation_type = row.relation_type.empty() ? "appears" : row.relation_type;
    slot.appearance_order = row.appearance_order;
    slot.notes = CastSlotNotes::parse(row.notes);
    slot.is_new_suggestion = false;
    slots.push_back(std::move(slot));
  }
  return slots;
}

std::vector<CastSlot> CharacterNarrativeKernelImpl::get_cast_slots(const std::string& novel_id,
                                                                   int chapter_number) {
  const std::string node_id = get_chapter_node_id(novel_id, chapter_number);
  // Tested here as well as in slots_of_node, so that the bible is not read when there can be no
  // slots.
  if (node_id.empty() || c_.chapter_elements == nullptr) return {};
  return slots_of_node(node_id, read_bible(novel_id));
}

// Combines the stored slots with the best-ranked bible characters and grades new names from the
// outline. It only reads; nothing is stored until apply_cast_plan is called with the result.
ChapterCastPlan CharacterNarrativeKernelImpl::plan_cast(const std::string& novel_id,
                                                        int chapter_number,
                                                        const std::string& outline,
                                                        const ports::CastPlanOptions& options) {
  const KernelBible bible = read_bible(novel_id);
  const std::string node_id = get_chapter_node_id(novel_id, chapter_number);
  const std::vector<CastSlot> stored = slots_of_node(node_id, bible);
  // A negative maximum becomes 0. Cast directly to size_t it would turn into a huge number and
  // lift the limit.
  const std::size_t limit = static_cast<std::size_t>(std::max(0, options.max_characters));

  std::set<std::string> named;
  std::vector<std::string> known_names;
  for (const auto& character : bible.characters) {
    const std::string name = kernel_text(character, "name");
    if (name.empty()) continue;
    // Collected before any check of the id, so a bible character without an id is still known and
    // is not offered as a new one.
    known_names.push_back(name);
    if (text::find_text(outline, name) != std::string::npos) named.insert(name);
  }
  // Names from the scene list that the bible lacks do no harm here, because the set is consulted
  // for bible characters only; detect_with_bible deals with the new ones.
  if (options.scene_characters)
    named.insert(options.scene_characters->begin(), options.scene_characters->end());

  std::map<std::string, std::pair<int, int>> activity;  // id → (count, last chapter)
  if (c_.chapter_elements != nullptr) {
    try {
      for (const auto& row : c_.chapter_elements->get_recent_char_activity_sync(
               novel_id, chapter_number, kActivityWindow))
        activity[row.element_id] = {row.count, row.last_chapter};
    } catch (const std::exception& error) {
      VLOG_DEBUG(kernel_planning_log(), "recent activity read failed novel={} ch={}: {}", novel_id,
                 chapter_number, error.what());
      // Drops rows read before the failure. Ranking then treats every character as unseen instead
      // of favouring those that happened to be read.
      activity.clear();
    }
  }

  // Stored slots come first and keep their order, so ranked characters can fill free places but
  // cannot push a stored one out.
  std::vector<CastSlot> selection = stored;
  std::set<std::string> taken;
  for (const auto& slot : stored) taken.insert(slot.character_id);
  using SortKey = std::tuple<bool, int, int, std::string>;
  // The pointers refer to elements of bible.characters, which must not be changed or destroyed
  // while this list is in use.
  std::vector<std::pair<SortKey, const ordered_json*>> ranked;
  for (const auto& character : bible.characters) {
    const std::string id = kernel_character_id(character);
    // A slot is keyed by its character id, so a character without one cannot be planned; one with
    // a stored slot must not be added twice.
    if (id.empty() || taken.count(id) > 0) continue;
    const std::string name = kernel_text(character, "name");
    const auto seen = activity.find(id);
    const int count = seen == activity.end() ? 0 : seen->second.first;
    ranked.push_back(
        {SortKey{named.count(name) == 0, kernel_rank_of(character).first, -count, name},
         &character});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, character] : ranked) {
    // With a limit of 5 and 3 stored slots, the two best-ranked characters are added.
    if (selection.size() >= limit) break;
    selection.push_back(
        kernel_new_slot(*character, named.count(kernel_text(*character, "name")) > 0));
  }

  ChapterCastPlan plan;
  plan.novel_id = novel_id;
  plan.chapter_number = chapter_number;
  plan.new_character_candidates =
      detect_with_bible(outline, known_names, bible.location_names, options.scene_characters);
  // Needed when the stored slots alone exceed the limit: with 7 stored and a limit of 5, the last
  // two are left out of the plan, while their stored rows stay as they are.
  if (selection.size() > limit) selection.resize(limit);
  plan.slots = std::move(selection);
  // Built before any admission, so this text does not cover characters that apply_cast_plan adds
  // to the plan later.
  plan.generated_context = plan.slots.empty() ? "" : locks_of(plan, bible).combined();
  plan.scheduling_log = {"known_characters=" + std::to_string(bible.characters.size()),
                         "existing_slots=" + std::to_string(stored.size()),
                         "selected=" + std::to_string(plan.slots.size()),
                         "new_candidates=" + std::to_string(plan.new_character_candidates.size()),
                         "chapter_node_id=" + (node_id.empty() ? std::string("missing") : node_id)};
  return plan;
}

// Changes the caller's plan in place and returns the same object. The order is fixed: find the
// node, admit new characters, then number and store the slots.
ChapterCastPlan& CharacterNarrativeKernelImpl::apply_cast_plan(ChapterCastPlan& plan,
                                                               bool create_new_characters) {
  const std::string node_id = get_chapter_node_id(plan.novel_id, plan.chapter_number);
  // Comes before the admission, so without a chapter node no character is created either.
  if (node_id.empty()) {
    VLOG_WARN(kernel_planning_log(), "cast plan apply skipped: missing chapter node novel={} ch={}",
              plan.novel_id, plan.chapter_number);
    return plan;
  }
  // Must run before the loop so that the added slots are stored too. It also comes before the test
  // of the element store, so characters are admitted even when slots cannot be written.
  if (create_new_characters) admit_candidates(plan);
  if (c_.chapter_elements == nullptr) return plan;
  int position = 0;
  for (auto& slot : plan.slots) {
    ++position;
    // A slot without an order, or with order 0, takes its place in the plan: the third slot gets
    // 3. One with a stored order of 7 keeps 7.
    if (!slot.appearance_order || *slot.appearance_order == 0) slot.appearance_order = position;
    domain::CastSlotUpdate update;
    update.chapter_id = node_id;
    update.character_id = slot.character_id;
    update.importance = slot.importance;
    update.relation_type = slot.relation_type;
    update.appearance_order = slot.appearance_order;
    update.notes = slot.notes.to_json_text();
    // The loop only inserts or updates. Rows of characters that are not in the plan are left
    // stored.
    c_.chapter_elements->upsert_cast_slot_sync(update);
  }
  return plan;
}

// Sorts the slots into tiers by importance, in plan order: full lines in T0, short ones in T1 and
// a mention-only line in T2. Profile text comes from the bible, chapter notes from the slot.
CharacterContextLocks CharacterNarrativeKernelImpl::locks_of(const ChapterCastPlan& plan,
                                                             const KernelBible& bible) const {
  std::map<std::string, const ordered_json*> by_id;
  for (const auto& character : bible.characters)
    by_id.emplace(kernel_character_id(character), &character);
  CharacterContextLocks locks;
  for (const auto& slot : plan.slots) {
    const auto found = by_id.find(slot.character_id);
    if (found == by_id.end()) continue;  // walk-ons and removed characters give no line
    if (slot.importance == "major") {
      kernel_append_line(locks.t0, kernel_t0_line(*found->second, slot, plan.chapter_number));
    } else if (slot.importance == "normal") {
      kernel_append_line(locks.t1, kernel_t1_line(*found->second, slot));
    } else {
      kernel_append_line(locks.t2, "- " + kernel_text(*found->second, "name") +
                                       "：允许过场/提及，禁止抢走主线焦点");
    }
  }
  return locks;
}

// Uses the given plan if there is one, else the stored slots. If either has no slots, it plans
// afresh.
CharacterContextLocks CharacterNarrativeKernelImpl::build_context_locks(
    const std::string& novel_id, int chapter_number, const ChapterCastPlan* plan) {
  ChapterCastPlan chosen;
  if (plan != nullptr) {
    chosen = *plan;
  } else {
    chosen.novel_id = novel_id;
    chosen.chapter_number = chapter_number;
    chosen.slots = get_cast_slots(novel_id, chapter_number);
  }
  // With an empty outline and default options no character counts as named, so the fresh plan
  // rests on rank, recent activity and name.
  if (chosen.slots.empty())
    chosen = plan_cast(novel_id, chapter_number, "", ports::CastPlanOptions{});
  // The reveal check in kernel_t0_line reads the chapter from the plan. Setting it here makes the
  // chapter asked for decide, even when the given plan was made for another one.
  chosen.chapter_number = chapter_number;
  // Read anew instead of using the plan's generated_context, so the lines follow the bible as it
  // stands now.
  return locks_of(chosen, read_bible(novel_id));
}

}  // namespace vellumor::application::character
