/*
 * Renders a story bible as a block of hard limits for a prompt. Characters, their relationships
 * and profiles, and the timeline notes are each turned into a section, and a section without
 * entries is left out together with its title. Deaths are not read from a flag but inferred from
 * words in the description and relationships. The builder on top fetches the bible, or takes one
 * already read, and turns a failure into an empty text so that a chapter can go on without the
 * lock.
 */
#include "application/chapter_craft/services/memory/fact_lock_builder.h"

#include <optional>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/bible/bible.h"
#include "domain/bible/bible_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {

namespace {

auto& fact_lock_log() {
  static auto log = logging::get_logger("application.engine.memory.fact_lock");
  return log;
}

// The English words carry a blank on each side so that "studied" or
// "skilled" do not read as a death.
constexpr const char* kDeathMarkers[] = {"死亡",     " died ", "身亡", "去世", "已故", "牺牲",
                                         " killed ", "被杀",   "遇害", "丧命", "殒命"};

// Lowercasing first lets the lowercase English markers match " Killed " or " DIED " as well. The
// Chinese markers match anywhere in the text.
bool tells_death(const std::string& text) {
  const std::string lowered = text::to_lower(text);
  for (const char* marker : kDeathMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

// A relationship may be stored as plain text or as a structured entry; both are reduced to one
// string here so that callers can search it alike.
std::string relation_entry_text(const domain::bible::RelationshipEntry& entry) {
  return entry.is_string() ? entry.get<std::string>()
                           : domain::bible::relationship_entry_text(entry);
}

// The text that reveals the character's death, or nullopt when it lives.
std::optional<std::string> death_cause(const domain::bible::Character& character) {
  // The description goes before the relationships, so it is the quoted cause when both mention a
  // death.
  if (tells_death(character.description)) return character.description;
  for (const auto& entry : character.relationships()) {
    const std::string text = relation_entry_text(entry);
    if (tells_death(text)) return text;
  }
  return std::nullopt;
}

// Tries the keys in the order given, which makes earlier keys the preferred spelling. Null and
// empty values count as absent, and a value that is not a string is given as its JSON text.
std::string first_text(const domain::bible::RelationshipEntry& entry,
                       std::initializer_list<const char*> keys, const char* fallback) {
  for (const char* key : keys) {
    const auto found = entry.find(key);
    if (found == entry.end() || found->is_null()) continue;
    const std::string value = found->is_string() ? found->get<std::string>() : found->dump();
    if (!value.empty()) return value;
  }
  return fallback;
}

// For 张三, an object with type 师徒 and target 李四 gives "张三 ——师徒→ 李四". Without a target the line ends
// in "→ ?".
std::string relation_line(const std::string& name, const domain::bible::RelationshipEntry& entry) {
  if (entry.is_object()) {
    return name + " ——" + first_text(entry, {"type", "relation", "predicate"}, "—") + "→ " +
           first_text(entry, {"target", "with"}, "?");
  }
  const std::string text = relation_entry_text(entry);
  // Text that already holds both the dash and the arrow is taken as a finished line; wrapping it
  // again would nest one relation inside another.
  if (text.find("—") != std::string::npos && text.find("→") != std::string::npos) return text;
  return name + " ——" + text + "→ (?)";
}

}  // namespace

// Sections are built into their own lists first, so that a title is written only once there is
// something to put beneath it. The lines are joined at the end, and an empty bible still yields
// the heading.
std::string render_fact_lock(const domain::bible::Bible& bible, int current_chapter) {
  std::vector<std::string> lines{"【绝对事实边界（一旦违背即为废稿）】", ""};
  const auto& characters = bible.characters();
  if (!characters.empty()) {
    std::vector<std::string> names;
    for (const auto& character : characters) names.push_back(character.name);
    lines.push_back("角色白名单（只可使用以下有名字的角色）：");
    lines.push_back("   允许: " + text::join(names, ", "));
    lines.push_back("   禁止: 创造任何其他有名字的角色！路人可以无名但不许命名！");
    lines.push_back("");
  }
  std::vector<std::string> dead;
  for (const auto& character : characters) {
    if (const auto cause = death_cause(character)) {
      // The cause may be a whole character description, so its first 80 characters are enough to
      // show why the character is listed.
      dead.push_back("   禁止: " + character.name + "(" + character.profile.public_profile +
                     ") - " + text::head(*cause, 80) + "（死于未知时间）");
    }
  }
  if (!dead.empty()) {
    lines.push_back("已死亡角色（绝对不可复活、不可在当下时间线中出现）：");
    lines.insert(lines.end(), dead.begin(), dead.end());
    lines.push_back("");
  }
  std::vector<std::string> relations;
  for (const auto& character : characters) {
    for (const auto& entry : character.relationships())
      relations.push_back("   " + relation_line(character.name, entry));
  }
  if (!relations.empty()) {
    lines.push_back("核心关系（不可更改）：");
    lines.insert(lines.end(), relations.begin(), relations.end());
    lines.push_back("");
  }
  std::vector<std::string> identities;
  for (const auto& character : characters) {
    const auto& profile = character.profile;
    std::vector<std::string> parts;
    if (!profile.public_profile.empty()) parts.push_back(profile.public_profile);
    // A hidden profile stays out of the prompt until its reveal chapter, so the model cannot give
    // it away early. With a reveal chapter of 12, chapter 11 omits it and chapter 12 shows it;
    // without a reveal chapter it is not shown at all.
    if (!profile.hidden_profile.empty() && profile.reveal_chapter &&
        current_chapter >= *profile.reveal_chapter) {
      parts.push_back("[已揭露] " + profile.hidden_profile);
    }
    // An empty or "NORMAL" state says nothing the prose must respect, so it takes no space.
    if (!profile.mental_state.empty() && profile.mental_state != "NORMAL") {
      parts.push_back("当前心理: " + profile.mental_state);
    }
    // Characters with nothing to pin down get no identity line, though their names still stand in
    // the whitelist.
    if (!parts.empty())
      identities.push_back("   " + character.name + " = " + text::join(parts, " | "));
  }
  if (!identities.empty()) {
    lines.push_back("身份锁死：");
    lines.insert(lines.end(), identities.begin(), identities.end());
    lines.push_back("");
  }
  std::vector<std::string> timeline;
  for (const auto& note : bible.timeline_notes()) {
    // A note without an event falls back to its description; with neither it is skipped, since a
    // time alone gives the model nothing to keep to.
    const std::string event = note.event().empty() ? note.description() : note.event();
    if (event.empty()) continue;
    timeline.push_back(
        "   " + (note.time_point().empty() ? event : "[" + note.time_point() + "] " + event));
  }
  if (!timeline.empty()) {
    lines.push_back("核心事件时间线（不可矛盾）：");
    lines.insert(lines.end(), timeline.begin(), timeline.end());
  }
  return text::join(lines, "\n");
}

// The missing-repository check comes first, so `read` has no effect without a repository.
// Rendering runs inside the try as well, so its exceptions also end as a warning and an empty
// text.
std::string FactLockBuilder::build(const std::string& novel_id, int current_chapter,
                                   const std::optional<domain::bible::Bible>* read) const {
  if (!bibles_) return "";
  try {
    // A non-null `read` that holds no bible means the caller looked and found none, so the
    // repository is not asked again.
    if (read != nullptr) return *read ? render_fact_lock(**read, current_chapter) : std::string();
    const auto bible = bibles_->get_by_novel_id(domain::NovelId(novel_id));
    if (!bible) return "";
    return render_fact_lock(*bible, current_chapter);
  } catch (const std::exception& error) {
    VLOG_WARN(fact_lock_log(), "FactLock 构建失败: {}", text::error_text(error));
    return "";
  }
}

}  // namespace vellumor::application::chapter_craft
