/*
 * Keeps a novel's characters and the relationships between them consistent while they are edited,
 * and searches them by text. Constructors reject unusable values, so the add operations only check
 * what needs the whole graph, namely that both ends of a relationship exist. Characters must
 * therefore be added before the relationships that join them, and removing a character takes its
 * relationships along. Events, characters and relationships share one replace-or-append helper
 * keyed by id, which keeps list order stable across edits.
 */
#include "domain/cast/cast_graph.h"

#include <algorithm>
#include <stdexcept>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain::cast {

namespace {

// The caller lowers the query once, since only the field is folded here. An empty query is found
// at position 0 and so matches every non-empty field; the emptiness check keeps empty fields out
// even then.
bool contains_folded(const std::string& field, const std::string& lowered_query) {
  return !field.empty() && text::to_lower(field).find(lowered_query) != std::string::npos;
}

template <class Item, class Id>
auto find_by_id(std::vector<Item>& items, const Id& id) {
  return std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
}

// The whole item is swapped in, with no merging of fields: an event list left out of the new item
// is lost. Only the first item with the id is replaced, so duplicates already in a list stay.
template <class Item>
void replace_or_append(std::vector<Item>& items, Item item) {
  // The lookup has to come before the item is moved, as it reads the item's id.
  auto found = find_by_id(items, item.id);
  if (found != items.end()) {
    *found = std::move(item);
  } else {
    items.push_back(std::move(item));
  }
}

}  // namespace

StoryEvent::StoryEvent(std::string id_text, std::string summary_text, std::optional<int> chapter,
                       std::string importance_text)
    : id(std::move(id_text)),
      summary(std::move(summary_text)),
      chapter_id(chapter),
      importance(std::move(importance_text)) {
  // The checks run on the members, because the parameters have already been moved from. Their
  // order decides which message is thrown when several values are bad.
  if (text::is_blank(id)) throw vellumor::text::InvalidArgument("故事事件缺少编号，请刷新后重试");
  if (text::is_blank(summary))
    throw vellumor::text::InvalidArgument("故事事件的经过不能为空，请填写这件事后再保存");
  // The comparison is exact: "Key" or an empty text is rejected.
  if (importance != "normal" && importance != "key") {
    throw vellumor::text::InvalidArgument(
        "故事事件的重要性只能是「一般」（normal）或「关键」（key），请重新选择");
  }
}

void add_story_event(std::vector<StoryEvent>& events, StoryEvent event) {
  replace_or_append(events, std::move(event));
}

void remove_story_event(std::vector<StoryEvent>& events, std::string_view event_id) {
  std::erase_if(events, [&](const StoryEvent& event) { return event.id == event_id; });
}

Character::Character(CharacterId id_value, std::string name_text,
                     std::vector<std::string> alias_list, std::string role_text,
                     std::string traits_text, std::string note_text, std::vector<StoryEvent> events)
    : id(std::move(id_value)),
      name(std::move(name_text)),
      aliases(std::move(alias_list)),
      role(std::move(role_text)),
      traits(std::move(traits_text)),
      note(std::move(note_text)),
      story_events(std::move(events)) {
  // Only the name is checked here; aliases, role, traits and note may be empty.
  if (text::is_blank(name))
    throw vellumor::text::InvalidArgument("角色名不能为空，请填写角色名后再保存");
}

RelationshipId::RelationshipId(std::string value) : value_(std::move(value)) {
  if (text::is_blank(value_))
    throw vellumor::text::InvalidArgument("人物关系缺少编号，请刷新后重试");
}

Relationship::Relationship(RelationshipId id_value, CharacterId source, CharacterId target,
                           std::string label_text, std::string note_text, bool is_directed,
                           std::vector<StoryEvent> events)
    : id(std::move(id_value)),
      source_id(std::move(source)),
      target_id(std::move(target)),
      label(std::move(label_text)),
      note(std::move(note_text)),
      directed(is_directed),
      story_events(std::move(events)) {
  if (source_id == target_id)
    throw vellumor::text::InvalidArgument("人物关系的两端不能是同一个角色，请为另一端选择别的角色");
}

void CastGraph::add_character(Character character) {
  replace_or_append(characters, std::move(character));
}

void CastGraph::remove_character(const CharacterId& character_id) {
  std::erase_if(characters,
                [&](const Character& character) { return character.id == character_id; });
  // Relationships go too, in either direction, so that none is left with an end that get_character
  // cannot find.
  std::erase_if(relationships, [&](const Relationship& relationship) {
    return relationship.source_id == character_id || relationship.target_id == character_id;
  });
}

const Character* CastGraph::get_character(const CharacterId& character_id) const {
  // The const_cast only satisfies find_by_id, which takes a mutable vector; nothing is modified.
  // The returned pointer leads into the vector, so do not keep it across an add or remove.
  auto found = find_by_id(const_cast<std::vector<Character>&>(characters), character_id);
  return found == characters.end() ? nullptr : &*found;
}

void CastGraph::add_relationship(Relationship relationship) {
  // Both ends are checked before the list is touched, so a throw leaves the graph as it was. This
  // holds for replacements as well, which may bring different ends under the same id.
  if (get_character(relationship.source_id) == nullptr) {
    throw vellumor::text::InvalidArgument("人物关系的起点角色“" + relationship.source_id.value() +
                                          "”不在本书的角色中，请先添加该角色或选择已有角色");
  }
  if (get_character(relationship.target_id) == nullptr) {
    throw vellumor::text::InvalidArgument("人物关系的终点角色“" + relationship.target_id.value() +
                                          "”不在本书的角色中，请先添加该角色或选择已有角色");
  }
  replace_or_append(relationships, std::move(relationship));
}

void CastGraph::remove_relationship(const RelationshipId& relationship_id) {
  std::erase_if(relationships, [&](const Relationship& relationship) {
    return relationship.id == relationship_id;
  });
}

const Relationship* CastGraph::get_relationship(const RelationshipId& relationship_id) const {
  auto found = find_by_id(const_cast<std::vector<Relationship>&>(relationships), relationship_id);
  return found == relationships.end() ? nullptr : &*found;
}

std::vector<Character> CastGraph::search_characters(std::string_view query) const {
  const std::string lowered = text::to_lower(query);
  std::vector<Character> found;
  for (const Character& character : characters) {
    // All fields are folded into one flag, so a character matching by both name and alias is
    // returned once. Results are copies in graph order, and changing them does not affect the
    // graph.
    bool hit =
        contains_folded(character.name, lowered) || contains_folded(character.role, lowered) ||
        contains_folded(character.traits, lowered) || contains_folded(character.note, lowered);
    for (const std::string& alias : character.aliases) hit = hit || contains_folded(alias, lowered);
    if (hit) found.push_back(character);
  }
  return found;
}

std::vector<Relationship> CastGraph::search_relationships(std::string_view query) const {
  const std::string lowered = text::to_lower(query);
  std::vector<Relationship> found;
  // Only the relationship's own texts are searched; the names of the characters at its ends do not
  // count.
  for (const Relationship& relationship : relationships) {
    if (contains_folded(relationship.label, lowered) ||
        contains_folded(relationship.note, lowered)) {
      found.push_back(relationship);
    }
  }
  return found;
}

}  // namespace vellumor::domain::cast
