/*
 * Builds the entries of a story bible and refuses those that break a rule of their own.
 * Constructors first move their arguments into the members and then check the members, so an
 * object that fails a check never comes into being. Updates work the other way round, checking the
 * argument before they assign, so a refusal keeps the old value. Rules that span several entries,
 * such as unique ids, cannot be checked here because an entry sees only itself.
 */
#include "domain/bible/bible_entries.h"

#include <algorithm>
#include <stdexcept>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"

namespace vellumor::domain::bible {

namespace {

void require_text(const std::string& value, const char* message) {
  if (text::is_blank(value)) throw vellumor::text::InvalidArgument(message);
}

}  // namespace

std::string relationship_entry_text(const RelationshipEntry& entry) {
  // A string is taken out as its plain content, without JSON quotes; other JSON values go through
  // text::str.
  return entry.is_string() ? entry.get<std::string>() : text::str(entry);
}

// The base class is initialised before the members, so id.value() is read while id is still whole;
// only later is id moved into character_id_.
Character::Character(CharacterId id, std::string name_text, std::string description_text,
                     std::vector<RelationshipEntry> relationships, CharacterProfile profile_fields)
    : BaseEntity(id.value()),
      name(std::move(name_text)),
      description(std::move(description_text)),
      profile(std::move(profile_fields)),
      character_id_(std::move(id)),
      relationships_(std::move(relationships)) {
  // An absent chapter passes, 1 passes, and 0 or a negative number is refused.
  if (profile.reveal_chapter && *profile.reveal_chapter < 1) {
    throw vellumor::text::InvalidArgument("揭示章节（reveal_chapter）须为 1 或更大的章节号，收到 " +
                                          std::to_string(*profile.reveal_chapter) +
                                          "，请改为从第 1 章起的章节号");
  }
  // The struct's default covers only profiles that leave the field alone; this catches one filled
  // with an explicit empty text.
  if (profile.mental_state.empty()) profile.mental_state = "NORMAL";
  // Null, arrays and plain strings are replaced by an empty object, so code reading the voice
  // profile by key can rely on an object after construction.
  if (!profile.voice_profile.is_object()) profile.voice_profile = nlohmann::ordered_json::object();
}

void Character::add_relationship(RelationshipEntry entry) {
  // Entries are compared as whole JSON values, so the text "A" and a map whose target is "A" count
  // as two different relationships.
  if (std::find(relationships_.begin(), relationships_.end(), entry) != relationships_.end()) {
    throw InvalidOperationError("人物关系“" + relationship_entry_text(entry) +
                                "”已存在，无需重复添加");
  }
  relationships_.push_back(std::move(entry));
}

void Character::remove_relationship(const RelationshipEntry& entry) {
  auto found = std::find(relationships_.begin(), relationships_.end(), entry);
  // The test must come before the erase, since erasing end() is undefined behaviour.
  if (found == relationships_.end()) {
    throw InvalidOperationError("人物关系“" + relationship_entry_text(entry) +
                                "”不存在，可能已被删除，请刷新后重试");
  }
  relationships_.erase(found);
}

void Character::update_description(std::string description_text) {
  require_text(description_text, "描述不能为空，请写上描述后再保存");
  description = std::move(description_text);
}

bool WorldSetting::is_valid_type(const std::string& setting_type) {
  // The match is exact and case-sensitive: "item" is accepted, "Item" is not.
  return std::any_of(std::begin(kValidTypes), std::end(kValidTypes),
                     [&](const char* valid) { return setting_type == valid; });
}

WorldSetting::WorldSetting(std::string id, std::string name, std::string description,
                           std::string setting_type)
    : BaseEntity(std::move(id)),
      name_(std::move(name)),
      description_(std::move(description)),
      setting_type_(std::move(setting_type)) {
  // The name is checked before the type, so when both are wrong the caller hears about the name.
  // The description is not checked at construction.
  require_text(name_, "设定名称不能为空，请写上名称");
  if (!is_valid_type(setting_type_)) throw vellumor::text::InvalidArgument(kInvalidTypeMessage);
}

void WorldSetting::update_description(std::string description) {
  require_text(description, "描述不能为空，请写上描述后再保存");
  description_ = std::move(description);
}

Location::Location(std::string id, std::string name, std::string description,
                   std::string location_type, std::vector<std::string> connections,
                   std::optional<std::string> parent_id)
    : id_(std::move(id)),
      name_(std::move(name)),
      description_(std::move(description)),
      location_type_(std::move(location_type)),
      connections_(std::move(connections)),
      parent_id_(std::move(parent_id)) {
  // Only id and name are required. Whether parent_id names an existing location cannot be told
  // from here.
  require_text(id_, "地点编号不能为空，请填写编号");
  require_text(name_, "地点名称不能为空，请写上名称");
}

TimelineNote::TimelineNote(std::string id, std::string event, std::string time_point,
                           std::string description)
    : id_(std::move(id)),
      event_(std::move(event)),
      time_point_(std::move(time_point)),
      description_(std::move(description)) {
  // Time point and description may stay empty, as their default arguments allow.
  require_text(id_, "时间线条目的编号不能为空，请填写编号");
  require_text(event_, "时间线条目的事件不能为空，请写明发生了什么");
}

StyleNote::StyleNote(std::string id, std::string category, std::string content)
    : id_(std::move(id)), category_(std::move(category)), content_(std::move(content)) {
  require_text(id_, "文风条目的编号不能为空，请填写编号");
  require_text(category_, "文风条目的类别不能为空，请写上类别");
  require_text(content_, "文风条目的内容不能为空，请写上内容");
}

}  // namespace vellumor::domain::bible
