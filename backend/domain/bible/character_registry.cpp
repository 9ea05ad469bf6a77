/*
 * Files a novel's characters by importance, tracks their activity and picks which of them go into
 * a prompt or a chapter. The registry holds each character twice: in levels_, grouped by
 * importance, and in index_, together with its metrics. Registration writes to both, a change of
 * importance touches only levels_, and activity only index_. Selection for a context gathers
 * candidates from the outline, the core levels and the relationship graph, ranks them, then fills
 * a token budget. AppearanceScheduler works apart from the registry, on candidates passed to it,
 * and limits by head count instead of tokens.
 */
#include "domain/bible/character_registry.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <unordered_set>
#include "common/text/whole_message.h"

namespace vellumor::domain::bible {

namespace {

// This is a plain substring test without word boundaries: "Ann" is also found inside "Annabel",
// and an empty name matches every outline.
bool mentions(const std::string& outline, const std::string& name) {
  return outline.find(name) != std::string::npos;
}

}  // namespace

CharacterRegistry::CharacterRegistry(std::string id, std::string novel_id)
    : BaseEntity(std::move(id)), novel_id_(std::move(novel_id)) {}

const CharacterRegistry::LevelList* CharacterRegistry::level_list(CharacterImportance level) const {
  for (const LevelList& list : levels_) {
    if (list.level == level) return &list;
  }
  // Lists are created on first use, so null means that nobody has been filed at this level; a list
  // emptied later is still returned.
  return nullptr;
}

std::optional<CharacterImportance> CharacterRegistry::level_of(const CharacterId& id) const {
  for (const LevelList& list : levels_) {
    for (const Character& character : list.characters) {
      if (character.character_id() == id) return list.level;
    }
  }
  return std::nullopt;
}

const CharacterRegistry::Entry* CharacterRegistry::entry(const CharacterId& id) const {
  for (const Entry& candidate : index_) {
    if (candidate.character.character_id() == id) return &candidate;
  }
  return nullptr;
}

CharacterRegistry::Entry* CharacterRegistry::entry(const CharacterId& id) {
  // Dropping const is sound because this overload runs on a non-const registry, whose entries are
  // themselves mutable.
  return const_cast<Entry*>(static_cast<const CharacterRegistry*>(this)->entry(id));
}

void CharacterRegistry::register_character(const Character& character, CharacterImportance level) {
  auto list = std::find_if(levels_.begin(), levels_.end(),
                           [&](const LevelList& item) { return item.level == level; });
  if (list == levels_.end()) {
    levels_.push_back(LevelList{level, {}});
    // push_back may reallocate levels_ and invalidate the iterator, so it is taken afresh.
    list = std::prev(levels_.end());
  }
  list->characters.push_back(character);
  // A known id keeps its place in the index, but its data is replaced and its activity counts
  // start again from zero.
  if (Entry* existing = entry(character.character_id())) {
    existing->character = character;
    existing->metrics = ActivityMetrics{};
  } else {
    index_.push_back(Entry{character, ActivityMetrics{}});
  }
}

void CharacterRegistry::update_importance(const CharacterId& id, CharacterImportance level) {
  // The lookup precedes any change, so an unknown id leaves the levels untouched. The pointer
  // stays valid throughout because only levels_ is modified below, not index_.
  const Entry* indexed = entry(id);
  if (indexed == nullptr)
    throw vellumor::text::InvalidArgument("Character " + id.value() + " not found");
  for (LevelList& list : levels_) {
    auto found =
        std::find_if(list.characters.begin(), list.characters.end(),
                     [&](const Character& character) { return character.character_id() == id; });
    if (found != list.characters.end()) {
      list.characters.erase(found);
      // The erase has invalidated the iterator, and the search ends with the first list that held
      // the id.
      break;
    }
  }
  // The copy comes from the index, since the one in the level list has just been erased. The
  // character joins the end of its new level, and its metrics stay as they were.
  Character moved = indexed->character;
  auto target = std::find_if(levels_.begin(), levels_.end(),
                             [&](const LevelList& item) { return item.level == level; });
  if (target == levels_.end()) {
    levels_.push_back(LevelList{level, {}});
    target = std::prev(levels_.end());
  }
  target->characters.push_back(std::move(moved));
}

void CharacterRegistry::update_activity(const CharacterId& id, int chapter_number,
                                        int dialogue_count) {
  // An unknown id is ignored here, whereas update_importance() throws for one.
  if (Entry* found = entry(id)) found->metrics.update_activity(chapter_number, dialogue_count);
}

std::vector<Character> CharacterRegistry::get_characters_by_importance(
    CharacterImportance level) const {
  const LevelList* list = level_list(level);
  return list ? list->characters : std::vector<Character>{};
}

std::vector<Character> CharacterRegistry::get_active_characters(int chapter_number) const {
  std::vector<Character> active;
  for (const Entry& item : index_) {
    // For chapter 5 this keeps characters last seen in chapter 5 or later. For chapter 0 it also
    // keeps those who never appeared, whose last chapter is 0.
    if (item.metrics.is_active_since(chapter_number)) active.push_back(item.character);
  }
  return active;
}

const ActivityMetrics* CharacterRegistry::activity(const CharacterId& id) const {
  const Entry* found = entry(id);
  // The pointer leads into index_, so a later registration that grows the index can invalidate it.
  return found ? &found->metrics : nullptr;
}

void CharacterRegistry::set_relationship_graph(RelationshipGraph graph) {
  graph_ = std::move(graph);
}

std::vector<Character> CharacterRegistry::get_characters_for_context(
    const std::string& outline, int token_limit, const RelationshipGraph* graph) const {
  // Candidates are borrowed pointers into index_ and levels_, which this const method does not
  // alter; copies are made only for the final selection.
  std::vector<const Character*> candidates;
  std::unordered_set<std::string> taken;
  auto take = [&](const Character& character) {
    // insert() reports true only for an id not seen before, so a character reached by several
    // routes is listed once, from the first route.
    if (taken.insert(character.character_id().value()).second) candidates.push_back(&character);
  };

  for (const Entry& item : index_) {
    if (mentions(outline, item.character.name)) take(item.character);
  }
  // These three levels are considered even when the outline does not name them. Minor and
  // background characters need a mention or a relationship to get in.
  for (CharacterImportance core :
       {CharacterImportance::kProtagonist, CharacterImportance::kMajorSupporting,
        CharacterImportance::kImportantSupporting}) {
    if (const LevelList* list = level_list(core)) {
      for (const Character& character : list->characters) take(character);
    }
  }

  // A graph passed by the caller takes precedence over the stored one; with neither, the expansion
  // is skipped.
  const RelationshipGraph* relations = graph ? graph : (graph_ ? &*graph_ : nullptr);
  if (relations != nullptr) {
    // Neighbours are collected apart because take() appends to candidates, which would invalidate
    // the loop running over it. It also limits the expansion to one step: neighbours of neighbours
    // are not followed.
    std::vector<const Character*> expansion;
    std::unordered_set<std::string> expanded;
    for (const Character* candidate : candidates) {
      for (const auto& [neighbour, relationship] :
           relations->get_all_relationships(candidate->character_id())) {
        const Entry* indexed = entry(neighbour);
        // The graph may name characters that are not registered; those are passed over.
        if (indexed != nullptr && expanded.insert(neighbour.value()).second)
          expansion.push_back(&indexed->character);
      }
    }
    for (const Character* character : expansion) take(*character);
  }

  struct Ranked {
    const Character* character;
    std::optional<CharacterImportance> level;
    int appearance_count;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (const Character* character : candidates) {
    const Entry* indexed = entry(character->character_id());
    ranked.push_back(Ranked{character, level_of(character->character_id()),
                            indexed ? indexed->metrics.appearance_count : 0});
  }
  // Rank depends on level, then more appearances, then name, so being mentioned in the outline
  // earns a candidacy but no higher place.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& left, const Ranked& right) {
    const int left_priority = left.level ? priority(*left.level) : kNoLevelPriority;
    const int right_priority = right.level ? priority(*right.level) : kNoLevelPriority;
    if (left_priority != right_priority) return left_priority < right_priority;
    if (left.appearance_count != right.appearance_count)
      return left.appearance_count > right.appearance_count;
    return left.character->name < right.character->name;  // UTF-8 byte order is code-point order
  });

  std::vector<Character> selected;
  int total = 0;
  for (const Ranked& item : ranked) {
    // Without a level there is no token cost to charge, so such a character is left out; its
    // priority of 999 has sorted it to the end.
    if (!item.level) continue;
    const int cost = token_allocation(*item.level);
    // Filling stops at the first character that does not fit, and cheaper ones after it are not
    // tried. With a limit of 1900, a protagonist and a major supporting character use 1800; an
    // important supporting one would make 1950, so the loop ends even if a minor one at 50
    // follows. Reaching the limit exactly is allowed.
    if (total + cost > token_limit) break;
    total += cost;
    selected.push_back(*item.character);
  }
  return selected;
}

std::vector<Character> AppearanceScheduler::schedule_appearances(
    const std::string& outline, const std::vector<AppearanceCandidate>& entries,
    int max_characters) {
  std::vector<const AppearanceCandidate*> mentioned;
  std::vector<const AppearanceCandidate*> others;
  for (const AppearanceCandidate& candidate : entries) {
    (mentions(outline, candidate.character.name) ? mentioned : others).push_back(&candidate);
  }
  // Only the unmentioned are ranked: by level, then more appearances, then the more recent last
  // chapter. Full ties keep the order of entries, as does the mentioned group.
  std::stable_sort(others.begin(), others.end(),
                   [](const AppearanceCandidate* left, const AppearanceCandidate* right) {
                     if (priority(left->importance) != priority(right->importance)) {
                       return priority(left->importance) < priority(right->importance);
                     }
                     if (left->activity.appearance_count != right->activity.appearance_count) {
                       return left->activity.appearance_count > right->activity.appearance_count;
                     }
                     return left->activity.last_appearance_chapter >
                            right->activity.last_appearance_chapter;
                   });
  std::vector<Character> chosen;
  // Mentioned characters go ahead of all others whatever their level, so a mentioned background
  // character precedes an unmentioned protagonist.
  mentioned.insert(mentioned.end(), others.begin(), others.end());
  for (const AppearanceCandidate* candidate : mentioned) {
    // The cap binds mentioned characters too: with a maximum of 2 and three mentioned, the first
    // two in entry order are chosen. Zero or a negative maximum gives an empty result.
    if (static_cast<int>(chosen.size()) >= max_characters) break;
    chosen.push_back(candidate->character);
  }
  return chosen;
}

}  // namespace vellumor::domain::bible
