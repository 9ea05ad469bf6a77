#include "domain/bible/bible_entries.h"

#include <algorithm>
#include <stdexcept>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/shared/errors.h"
#include "common/text/whole_message.h"

namespace vellumor::domain::bible {

namespace {

void require_text(const std::string& value, const char* message) {
  if (text::is_blank(value)) throw vellumor::text::InvalidArgument(message);
}

}  // namespace

std::string relationship_entry_text(const RelationshipEntry& entry) {
  return entry.is_string() ? entry.get<std::string>() : text::str(entry);
}

Character::Character(CharacterId id, std::string name_text, std::string description_text,
                     std::vector<RelationshipEntry> relationships, CharacterProfile profile_fields)
    : BaseEntity(id.value()),
      name(std::move(name_text)),
      description(std::move(description_text)),
      profile(std::move(profile_fields)),
      character_id_(std::move(id)),
      relationships_(std::move(relationships)) {
  if (profile.reveal_chapter && *profile.reveal_chapter < 1) {
    throw vellumor::text::InvalidArgument("揭示章节（reveal_chapter）须为 1 或更大的章节号，收到 " +
                                          std::to_string(*profile.reveal_chapter) + "，请改为从第 1 章起的章节号");
  }
  if (profile.mental_state.empty()) profile.mental_state = "NORMAL";
  if (!profile.voice_profile.is_object()) profile.voice_profile = nlohmann::ordered_json::object();
}

void Character::add_relationship(RelationshipEntry entry) {
  if (std::find(relationships_.begin(), relationships_.end(), entry) != relationships_.end()) {
    throw InvalidOperationError("人物关系“" + relationship_entry_text(entry) + "”已存在，无需重复添加");
  }
  relationships_.push_back(std::move(entry));
}

void Character::remove_relationship(const RelationshipEntry& entry) {
  auto found = std::find(relationships_.begin(), relationships_.end(), entry);
  if (found == relationships_.end()) {
    throw InvalidOperationError("人物关系“" + relationship_entry_text(entry) + "”不存在，可能已被删除，请刷新后重试");
  }
  relationships_.erase(found);
}

void Character::update_description(std::string description_text) {
  require_text(description_text, "Description cannot be empty");
  description = std::move(description_text);
}

bool WorldSetting::is_valid_type(const std::string& setting_type) {
  return std::any_of(std::begin(kValidTypes), std::end(kValidTypes),
                     [&](const char* valid) { return setting_type == valid; });
}

WorldSetting::WorldSetting(std::string id, std::string name, std::string description, std::string setting_type)
    : BaseEntity(std::move(id)),
      name_(std::move(name)),
      description_(std::move(description)),
      setting_type_(std::move(setting_type)) {
  require_text(name_, "Name cannot be empty");
  if (!is_valid_type(setting_type_)) throw vellumor::text::InvalidArgument("Setting type must be one of item, rule, location");
}

void WorldSetting::update_description(std::string description) {
  require_text(description, "Description cannot be empty");
  description_ = std::move(description);
}

Location::Location(std::string id, std::string name, std::string description, std::string location_type,
                   std::vector<std::string> connections, std::optional<std::string> parent_id)
    : id_(std::move(id)),
      name_(std::move(name)),
      description_(std::move(description)),
      location_type_(std::move(location_type)),
      connections_(std::move(connections)),
      parent_id_(std::move(parent_id)) {
  require_text(id_, "Location id cannot be empty");
  require_text(name_, "Location name cannot be empty");
}

TimelineNote::TimelineNote(std::string id, std::string event, std::string time_point, std::string description)
    : id_(std::move(id)), event_(std::move(event)), time_point_(std::move(time_point)),
      description_(std::move(description)) {
  require_text(id_, "TimelineNote id cannot be empty");
  require_text(event_, "TimelineNote event cannot be empty");
}

StyleNote::StyleNote(std::string id, std::string category, std::string content)
    : id_(std::move(id)), category_(std::move(category)), content_(std::move(content)) {
  require_text(id_, "StyleNote id cannot be empty");
  require_text(category_, "StyleNote category cannot be empty");
  require_text(content_, "StyleNote content cannot be empty");
}

}  // namespace vellumor::domain::bible
