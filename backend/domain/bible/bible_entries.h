#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/shared/base_entity.h"
#include "domain/shared/identifiers.h"

// The entries a story bible owns. Construction checks throw
// std::invalid_argument with the messages given on each constructor; the
// aggregate rules (duplicate or missing ids) live in Bible.
namespace vellumor::domain::bible {

// One entry of a character's relationship list: either a text (the other
// character's name) or a map with "target", "relation" and "description", as
// the bible's JSON and the model give them.
using RelationshipEntry = nlohmann::ordered_json;

// The profile fields of a bible character beyond id, name and description,
// with their defaults.
struct CharacterProfile {
  std::string gender;
  std::string age;
  std::string appearance;
  std::string personality;
  std::string background;
  std::string core_motivation;
  std::string inner_lack;
  std::string public_profile;         // what every point of view may know
  std::string hidden_profile;         // withheld until reveal_chapter
  std::optional<int> reveal_chapter;  // absent: the hidden profile is never withheld
  std::string mental_state = "NORMAL";
  std::string mental_state_reason;
  std::string verbal_tic;
  std::string idle_behavior;
  std::string core_belief;
  std::vector<std::string> moral_taboos;
  // Keys the stores read and write: "style" (or "voice_style"),
  // "sentence_pattern", "speech_tempo".
  nlohmann::ordered_json voice_profile = nlohmann::ordered_json::object();
  std::vector<std::map<std::string, std::string>> active_wounds;
};

// The bible's character: an entry with the author-facing profile. Its entity
// id is the text of its CharacterId.
//
// Name, description and profile are plain public fields: the services change
// them on the bible's own entry (Bible::get_character) and then save.
class Character : public BaseEntity {
 public:
  // An empty mental state becomes "NORMAL". Throws std::invalid_argument
  // "揭示章节须从第 1 章起（现为 {n}）…" for a reveal chapter below 1.
  Character(CharacterId id, std::string name, std::string description,
            std::vector<RelationshipEntry> relationships = {}, CharacterProfile profile = {});

  const CharacterId& character_id() const { return character_id_; }
  const std::vector<RelationshipEntry>& relationships() const { return relationships_; }

  // Throws InvalidOperationError "Relationship already exists: {entry}" when
  // an equal entry is present.
  void add_relationship(RelationshipEntry entry);
  // Removes the first equal entry. Throws InvalidOperationError
  // "Relationship not found: {entry}" when there is none.
  void remove_relationship(const RelationshipEntry& entry);
  // Throws std::invalid_argument "描述不能为空，请写上描述后再保存" for a blank
  // text and keeps the old description.
  void update_description(std::string description);

  std::string name;
  std::string description;
  CharacterProfile profile;

 private:
  CharacterId character_id_;
  std::vector<RelationshipEntry> relationships_;
};

// A world setting: an item, a rule or a location of the world.
class WorldSetting : public BaseEntity {
 public:
  static constexpr const char* kValidTypes[] = {"item", "rule", "location"};
  // What a type outside kValidTypes is refused with.
  static constexpr const char* kInvalidTypeMessage =
      "设定类型只能是 item（物品）、rule（规则）或 location（地点），请改用其中之一";

  // Throws std::invalid_argument "设定名称不能为空，请写上名称" for a blank name, then
  // kInvalidTypeMessage for another type.
  WorldSetting(std::string id, std::string name, std::string description, std::string setting_type);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& setting_type() const { return setting_type_; }

  // Throws std::invalid_argument "描述不能为空，请写上描述后再保存" for a blank text.
  void update_description(std::string description);

  static bool is_valid_type(const std::string& setting_type);

 private:
  std::string name_;
  std::string description_;
  std::string setting_type_;
};

// A place on the bible's map. Locations with their parents form a forest
// (validate_location_forest).
class Location {
 public:
  // Throws std::invalid_argument "地点编号不能为空，请填写编号", then
  // "地点名称不能为空，请写上名称", for blank texts.
  Location(std::string id, std::string name, std::string description = "",
           std::string location_type = "other", std::vector<std::string> connections = {},
           std::optional<std::string> parent_id = std::nullopt);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& location_type() const { return location_type_; }
  // Held in memory only; the stores do not keep connections.
  const std::vector<std::string>& connections() const { return connections_; }
  const std::optional<std::string>& parent_id() const { return parent_id_; }

  bool operator==(const Location&) const = default;

 private:
  std::string id_;
  std::string name_;
  std::string description_;
  std::string location_type_;
  std::vector<std::string> connections_;
  std::optional<std::string> parent_id_;
};

class TimelineNote {
 public:
  // Throws std::invalid_argument "时间线条目的编号不能为空，请填写编号", then
  // "时间线条目的事件不能为空，请写明发生了什么", for blank texts.
  TimelineNote(std::string id, std::string event, std::string time_point = "",
               std::string description = "");

  const std::string& id() const { return id_; }
  const std::string& event() const { return event_; }
  const std::string& time_point() const { return time_point_; }
  const std::string& description() const { return description_; }

  bool operator==(const TimelineNote&) const = default;

 private:
  std::string id_;
  std::string event_;
  std::string time_point_;
  std::string description_;
};

class StyleNote {
 public:
  // Throws std::invalid_argument "文风条目的编号不能为空，请填写编号",
  // "文风条目的类别不能为空，请写上类别" or "文风条目的内容不能为空，请写上内容"
  // for blank texts, in this order.
  StyleNote(std::string id, std::string category, std::string content);

  const std::string& id() const { return id_; }
  const std::string& category() const { return category_; }
  const std::string& content() const { return content_; }

  bool operator==(const StyleNote&) const = default;

 private:
  std::string id_;
  std::string category_;
  std::string content_;
};

// The text form of a relationship entry in messages: the text itself, or the
// map as the stored data's display form ("{'target': '师父'}").
std::string relationship_entry_text(const RelationshipEntry& entry);

}  // namespace vellumor::domain::bible
