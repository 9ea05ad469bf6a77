/*
 * Derives a novel's cast from its knowledge facts and answers graph, search and coverage requests
 * from it. Facts are trimmed into views, characters are gathered by name in a table, and edges are
 * drawn between the gathered names once numbering is done. get_cast_graph puts a short-lived cache
 * in front of that build, and both the search and the coverage go through it, so they work on a
 * copy of the same graph the plain read returns. Coverage then compares the names with chapter
 * texts and bible characters by plain text search.
 */
#include "application/cast/cast_service.h"

#include <algorithm>
#include <set>

#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using domain::knowledge::KnowledgeTriple;
using nlohmann::ordered_json;

// Matched anywhere in the object, so "第一女主角" counts as a role through 主角.
constexpr const char* kRoleKeywords[] = {"主角", "人物",     "反派",     "女主",
                                         "女配", "男主",     "男配",     "角色",
                                         "配角", "主要角色", "次要角色", "重要角色"};
constexpr const char* kRelationshipPredicates[] = {
    "主仆", "仇敌", "兄弟", "夫妻", "好友", "姐妹", "对手", "师徒", "挚友", "敌对", "朋友",
    "母女", "母子", "熟悉", "父女", "父子", "相识", "知己", "竞争", "认识", "雇佣", "上下级"};
// Unlike the two lists above, these are compared whole: "性格是" is a trait predicate, "他的性格是" is
// not.
constexpr const char* kTraitPredicates[] = {"能力是", "目标是", "特点是", "性格是"};

auto cast_service_log() { return logging::get_logger("cast"); }

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

bool has_role_keyword(const std::string& object) {
  return std::any_of(std::begin(kRoleKeywords), std::end(kRoleKeywords),
                     [&](const char* keyword) { return contains(object, keyword); });
}

bool is_relationship_predicate(const std::string& predicate) {
  if (predicate.empty()) return false;
  return std::any_of(std::begin(kRelationshipPredicates), std::end(kRelationshipPredicates),
                     [&](const char* known) { return contains(predicate, known); });
}

bool is_trait_predicate(const std::string& predicate) {
  return std::any_of(std::begin(kTraitPredicates), std::end(kTraitPredicates),
                     [&](const char* known) { return predicate == known; });
}

std::string role_from_importance(const std::string& importance) {
  if (importance == "primary") return "主角";
  if (importance == "secondary") return "重要配角";
  if (importance == "minor") return "次要人物";
  return "";
}

// The fact as the cast rules read it.
struct FactView {
  std::string subject;
  std::string predicate;
  std::string object;
  std::string note;
  std::string entity_type;
  std::string importance;
  std::string description;
};

FactView view_of(const KnowledgeTriple& fact) {
  // Subject, predicate and object are trimmed because they are compared and used as keys; " 林 "
  // and "林" become one character. Absent optional fields read as empty texts.
  return FactView{text::strip(fact.subject),     text::strip(fact.predicate),
                  text::strip(fact.object),      fact.note,
                  fact.entity_type.value_or(""), fact.importance.value_or(""),
                  fact.description.value_or("")};
}

std::string note_and_description(const FactView& fact) {
  std::vector<std::string> parts;
  if (!fact.note.empty()) parts.push_back(fact.note);
  if (!fact.description.empty()) parts.push_back(fact.description);
  return text::join(parts, "\n");
}

// Characters keyed by name, in order of first registration.
class CharacterTable {
 public:
  // The pointer leads into entries_ and holds only until the next name is added, as growth may
  // move the entries.
  CastCharacterDTO* find(const std::string& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  std::pair<CastCharacterDTO*, bool> register_name(const std::string& name) {
    if (auto* existing = find(name)) return {existing, false};
    index_.emplace(name, entries_.size());
    CastCharacterDTO entry;
    entry.name = name;
    entries_.push_back(std::move(entry));
    return {&entries_.back(), true};
  }
  std::vector<CastCharacterDTO>& entries() { return entries_; }

 private:
  std::vector<CastCharacterDTO> entries_;
  // Holds positions, not pointers, so it stays right when entries_ reallocates.
  std::map<std::string, std::size_t> index_;
};

ordered_json events_json(const std::vector<CastStoryEventDTO>& events) {
  ordered_json list = ordered_json::array();
  for (const auto& event : events) {
    list.push_back(ordered_json{
        {"id", event.id},
        {"summary", event.summary},
        {"chapter_id", event.chapter_id ? ordered_json(*event.chapter_id) : ordered_json()},
        {"importance", event.importance}});
  }
  return list;
}

ordered_json character_json(const CastCharacterDTO& character) {
  return ordered_json{{"id", character.id},
                      {"name", character.name},
                      {"aliases", character.aliases},
                      {"role", character.role},
                      {"traits", character.traits},
                      {"note", character.note},
                      {"story_events", events_json(character.story_events)}};
}

ordered_json relationship_json(const CastRelationshipDTO& relationship) {
  return ordered_json{{"id", relationship.id},
                      {"source_id", relationship.source_id},
                      {"target_id", relationship.target_id},
                      {"label", relationship.label},
                      {"note", relationship.note},
                      {"directed", relationship.directed},
                      {"story_events", events_json(relationship.story_events)}};
}

}  // namespace

// Runs over the facts three times. The first pass reads character, role and trait facts, the
// second adds names known just from relationships, and the third draws edges. The passes can't be
// merged: an edge needs the final ids of both ends, and a fact may name a character that a later
// fact describes.
CastGraphDTO build_cast_graph(const std::vector<KnowledgeTriple>& facts) {
  std::vector<FactView> views;
  views.reserve(facts.size());
  for (const auto& fact : facts) views.push_back(view_of(fact));

  CharacterTable table;
  for (const FactView& fact : views) {
    // This test comes first, so a fact typed as a character is not read as a role or trait fact,
    // even with 是 as its predicate.
    if (fact.entity_type == "character") {
      const auto register_end = [&](const std::string& name, const std::string& importance) {
        if (name.empty()) return;
        CastCharacterDTO* entry = table.register_name(name).first;
        // The first usable value stays: later character facts fill gaps in role and note but
        // overwrite nothing.
        if (entry->role.empty()) entry->role = role_from_importance(importance);
        if (entry->note.empty()) entry->note = note_and_description(fact);
      };
      register_end(fact.subject, fact.importance);
      // The importance belongs to the subject, so the object is registered without one and gets no
      // role from this fact.
      register_end(fact.object, "");
    } else if (fact.predicate == "是" && has_role_keyword(fact.object) && !fact.subject.empty()) {
      auto [entry, created] = table.register_name(fact.subject);
      // An explicit role replaces what was there, so the last such fact wins: "secondary" first
      // gives 重要配角, and a later 是 fact with object 反派 turns it into 反派.
      entry->role = fact.object;
      // An empty note does not wipe the one an earlier fact gave.
      if (created || !fact.note.empty()) entry->note = fact.note;
    } else if (is_trait_predicate(fact.predicate) && !fact.subject.empty()) {
      auto [entry, created] = table.register_name(fact.subject);
      if (created) {
        entry->traits = fact.object;
        entry->note = fact.note;
      } else {
        // Traits add up in fact order: 勇敢 followed by 冷静 gives "勇敢; 冷静". The note of a known
        // character is left as it is.
        entry->traits = entry->traits.empty() ? fact.object : entry->traits + "; " + fact.object;
      }
    }
  }
  for (const FactView& fact : views) {
    if (fact.entity_type == "character" || !is_relationship_predicate(fact.predicate)) continue;
    // Names first met here come after the earlier ones and carry no role, traits or note.
    if (!fact.subject.empty()) table.register_name(fact.subject);
    if (!fact.object.empty()) table.register_name(fact.object);
  }

  CastGraphDTO graph;
  int number = 0;
  // Ids follow the order of registration and are given once the table is complete. They are
  // positions, not lasting keys: a new fact ahead of the others can shift them in the next build.
  for (auto& entry : table.entries()) entry.id = "char_" + std::to_string(++number);
  int relationship_number = 0;
  for (const FactView& fact : views) {
    // A character fact draws an edge whatever its predicate says; other facts need a relationship
    // predicate.
    if (fact.entity_type != "character" && !is_relationship_predicate(fact.predicate)) continue;
    const CastCharacterDTO* source = table.find(fact.subject);
    const CastCharacterDTO* target = table.find(fact.object);
    // An end that is empty was not registered and gives nullptr, so a character fact without an
    // object adds its subject but no edge.
    if (source == nullptr || target == nullptr) continue;
    if (source == target) {
      // One fact of a character about itself must not take the whole cast
      // view down; it simply draws no edge.
      VLOG_WARN(cast_service_log(), "Cast graph: skipped a relationship of '{}' with itself ({})",
                fact.subject, fact.predicate);
      continue;
    }
    CastRelationshipDTO relationship;
    relationship.id = "rel_" + std::to_string(++relationship_number);
    relationship.source_id = source->id;
    relationship.target_id = target->id;
    relationship.label = fact.predicate;
    relationship.note = note_and_description(fact);
    graph.relationships.push_back(std::move(relationship));
  }
  // Moved last, because source and target above point into the table's entries.
  graph.characters = std::move(table.entries());
  return graph;
}

ordered_json to_json(const CastGraphDTO& graph) {
  ordered_json value = ordered_json::object();
  value["version"] = graph.version;
  value["characters"] = ordered_json::array();
  for (const auto& character : graph.characters)
    value["characters"].push_back(character_json(character));
  value["relationships"] = ordered_json::array();
  for (const auto& relationship : graph.relationships) {
    value["relationships"].push_back(relationship_json(relationship));
  }
  return value;
}

ordered_json cast_search_to_json(const std::vector<CastCharacterDTO>& characters,
                                 const std::vector<CastRelationshipDTO>& relationships) {
  ordered_json value = ordered_json::object();
  value["characters"] = ordered_json::array();
  for (const auto& character : characters) value["characters"].push_back(character_json(character));
  value["relationships"] = ordered_json::array();
  for (const auto& relationship : relationships)
    value["relationships"].push_back(relationship_json(relationship));
  return value;
}

CastGraphDTO CastService::get_cast_graph(const std::string& novel_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(novel_id);
    // An entry aged 7999 ms is still served, one aged 8000 ms is built anew.
    if (it != cache_.end() && std::chrono::steady_clock::now() - it->second.first < kCacheTtl) {
      return it->second.second;
    }
  }
  std::vector<KnowledgeTriple> facts;
  try {
    if (facts_) facts = facts_(novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(cast_service_log(), "Cast graph: reading the facts of {} failed: {}", novel_id,
              error.what());
  }
  CastGraphDTO graph = build_cast_graph(facts);
  // Taken after the build, so a slow read does not eat into the entry's time.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // Graphs past their time are never answered again: they go, so that the
  // cache holds the books read in the last seconds, not every book read.
  std::erase_if(cache_, [&](const auto& entry) { return now - entry.second.first >= kCacheTtl; });
  cache_[novel_id] = {now, graph};
  return graph;
}

ordered_json CastService::search_cast(const std::string& novel_id, const std::string& query) {
  const CastGraphDTO graph = get_cast_graph(novel_id);
  // An empty query is found in each non-empty field, so it returns every character of the graph.
  const std::string needle = text::to_lower(query);
  const auto matches = [&](const std::string& field) {
    return !field.empty() && contains(text::to_lower(field), needle);
  };
  std::vector<CastCharacterDTO> characters;
  for (const auto& character : graph.characters) {
    bool hit = matches(character.name) || matches(character.role) || matches(character.traits) ||
               matches(character.note);
    for (const auto& alias : character.aliases) hit = hit || matches(alias);
    if (hit) characters.push_back(character);
  }
  std::vector<CastRelationshipDTO> relationships;
  for (const auto& relationship : graph.relationships) {
    // Relationships are matched by their own label and note; a hit on one of its characters does
    // not bring an edge in, so the two lists are independent.
    if (matches(relationship.label) || matches(relationship.note))
      relationships.push_back(relationship);
  }
  return cast_search_to_json(characters, relationships);
}

void CastService::forget(const std::string& novel_id) {
  std::lock_guard lock(mu_);
  cache_.erase(novel_id);
}

ordered_json CastService::get_cast_coverage(const std::string& novel_id) {
  const CastGraphDTO graph = get_cast_graph(novel_id);
  // The manuscript lives in the chapter store; chapter files on disk are
  // only an export and may not exist at all.
  std::vector<std::pair<int, std::string>> texts;
  if (coverage_.chapters) texts = coverage_.chapters(novel_id);
  const int files_scanned = static_cast<int>(texts.size());

  std::set<std::string> known_names;
  for (const auto& character : graph.characters) {
    known_names.insert(character.name);
    known_names.insert(character.aliases.begin(), character.aliases.end());
  }
  const auto chapters_containing = [&](const std::vector<std::string>& names) {
    // The set drops repeats and sorts the numbers. A chapter counts when it holds at least one of
    // the names as a plain substring.
    std::set<int> chapters;
    for (const auto& [number, content] : texts) {
      for (const auto& name : names) {
        // An empty name would be found in each text and mark all chapters.
        if (!name.empty() && contains(content, name)) chapters.insert(number);
      }
    }
    return ordered_json(std::vector<int>(chapters.begin(), chapters.end()));
  };

  ordered_json coverage = ordered_json::object();
  coverage["chapter_files_scanned"] = files_scanned;
  coverage["characters"] = ordered_json::array();
  for (const auto& character : graph.characters) {
    std::vector<std::string> names = {character.name};
    names.insert(names.end(), character.aliases.begin(), character.aliases.end());
    ordered_json chapter_ids = chapters_containing(names);
    coverage["characters"].push_back(ordered_json{{"id", character.id},
                                                  {"name", character.name},
                                                  {"mentioned", !chapter_ids.empty()},
                                                  {"chapter_ids", chapter_ids}});
  }

  coverage["bible_not_in_cast"] = ordered_json::array();
  if (coverage_.bible_characters) {
    for (const auto& [name, role] : coverage_.bible_characters(novel_id)) {
      if (name.empty() || known_names.count(name)) continue;
      ordered_json chapter_ids = chapters_containing({name});
      coverage["bible_not_in_cast"].push_back(ordered_json{{"name", name},
                                                           {"role", role},
                                                           {"in_novel_text", !chapter_ids.empty()},
                                                           {"chapter_ids", chapter_ids}});
    }
  }

  // Texts between 「 and 」 that name no known character: per text, the set
  // of chapters it occurs in, ranked by that count.
  std::vector<std::pair<std::string, std::set<int>>> quoted;
  const std::string open = "「";
  const std::string close = "」";
  for (const auto& [number, content] : texts) {
    std::size_t from = 0;
    while ((from = content.find(open, from)) != std::string::npos) {
      // Offsets are in bytes, so the width of the mark is added through its size; each of these
      // marks takes three bytes in UTF-8.
      const std::size_t start = from + open.size();
      const std::size_t end = content.find(close, start);
      // No closing mark is left in this chapter, so later opening marks can't be closed either.
      if (end == std::string::npos) break;
      // Set before the skips below, which would otherwise find the same opening mark again and
      // loop forever. In 「甲「乙」 the text runs from the first opening mark to the next closing one
      // and reads 甲「乙.
      from = end + close.size();
      if (end == start) continue;
      std::string text_between = content.substr(start, end - start);
      if (known_names.count(text_between)) continue;
      auto slot = std::find_if(quoted.begin(), quoted.end(),
                               [&](const auto& item) { return item.first == text_between; });
      if (slot == quoted.end()) {
        quoted.emplace_back(std::move(text_between), std::set<int>{number});
      } else {
        slot->second.insert(number);
      }
    }
  }
  // Stable, so equal counts keep the order of first occurrence. A text quoted in chapters 1 and 2
  // counts 2 and ranks above one quoted five times in chapter 1 alone, which counts 1.
  std::stable_sort(quoted.begin(), quoted.end(), [](const auto& left, const auto& right) {
    return left.second.size() > right.second.size();
  });
  coverage["quoted_not_in_cast"] = ordered_json::array();
  for (const auto& [quote, chapters] : quoted) {
    coverage["quoted_not_in_cast"].push_back(
        ordered_json{{"text", quote},
                     {"count", static_cast<int>(chapters.size())},
                     {"chapter_ids", std::vector<int>(chapters.begin(), chapters.end())}});
  }
  return coverage;
}

}  // namespace vellumor::application
