/*
 * Tests the facts drawn from a chapter against the bible's characters and the foreshadowing
 * registry, and turns what it cannot find there into issues. check_all walks the four fact lists
 * of a ChapterState in turn, hands their fields to the matching check and gathers the findings in
 * one ConsistencyReport. Resolved foreshadowings first go through resolve_foreshadowing_reference,
 * which turns loose text into a registry id. The checks keep no state and do not change the
 * context. Unknown references come back as Issue values while malformed facts throw, so a caller
 * has to handle both.
 */
#include "domain/consistency/consistency_checker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

// Issue::to_dict writes these words out, so changing one changes the form of the reports. A new
// IssueType needs a row here as well.
constexpr EnumText<IssueType> kIssueTypes[] = {
    {IssueType::kCharacterInconsistency, "character_inconsistency"},
    {IssueType::kRelationshipInconsistency, "relationship_inconsistency"},
    {IssueType::kEventLogicError, "event_logic_error"},
    {IssueType::kForeshadowingError, "foreshadowing_error"},
    {IssueType::kTimelineError, "timeline_error"},
};
constexpr EnumText<Severity> kSeverities[] = {{Severity::kCritical, "critical"},
                                              {Severity::kImportant, "important"},
                                              {Severity::kMinor, "minor"}};

// The fact's key, which must be present.
const Json& required(const Json& fact, const char* key) {
  // A fact that is no object fails like one without the key. A key holding null passes, since
  // presence alone is tested.
  if (!fact.is_object() || !fact.contains(key))
    throw vellumor::text::InvalidArgument(std::string("'") + key + "'");
  return fact.at(key);
}

bool bible_has(const ConsistencyContext& context, std::string_view character_id) {
  return context.bible.get_character(CharacterId(std::string(character_id))) != nullptr;
}

std::string missing_character(std::string_view id) {
  return "Character '" + std::string(id) + "' not found in Bible";
}

// Both sides of a description match go through this, so outer spaces and letter case do not keep
// equal texts apart.
std::string lowered(const std::string& value) { return text::to_lower(text::strip(value)); }

}  // namespace

std::string_view to_text(IssueType type) { return enum_to_text(kIssueTypes, type); }
std::string_view to_text(Severity severity) { return enum_to_text(kSeverities, severity); }

Issue::Issue(IssueType type, Severity severity, std::string description, int location)
    : type(type), severity(severity), description(std::move(description)), location(location) {
  // Tested before the description, so an issue wrong in both reports the chapter. Chapters count
  // from 1, and 0 is refused.
  if (location < 1)
    throw vellumor::text::InvalidArgument("一致性问题所在的章节须从第 1 章起，请修改后重试");
  // The parameter of the same name has been moved from by now, so the member must be the one
  // tested.
  if (text::is_blank(this->description))
    throw vellumor::text::InvalidArgument("描述不能为空，请填写描述后重试");
}

Json Issue::to_dict() const {
  return {{"type", to_text(type)},
          {"severity", to_text(severity)},
          {"description", description},
          {"location", location}};
}

// Looks at issues alone; a critical entry in warnings does not count.
bool ConsistencyReport::has_critical_issues() const {
  return std::any_of(issues.begin(), issues.end(),
                     [](const Issue& i) { return i.severity == Severity::kCritical; });
}

// Returns copies in report order, so changing them leaves the report as it was. Warnings are not
// searched.
std::vector<Issue> ConsistencyReport::get_issues_by_type(IssueType type) const {
  std::vector<Issue> out;
  std::copy_if(issues.begin(), issues.end(), std::back_inserter(out),
               [&](const Issue& i) { return i.type == type; });
  return out;
}

std::vector<Issue> ConsistencyReport::get_issues_by_severity(Severity severity) const {
  std::vector<Issue> out;
  std::copy_if(issues.begin(), issues.end(), std::back_inserter(out),
               [&](const Issue& i) { return i.severity == severity; });
  return out;
}

Json ConsistencyReport::to_dict() const {
  // The lists start as explicit arrays, so a report without findings gives [] and not null.
  Json out = {{"issues", Json::array()}, {"warnings", Json::array()}, {"suggestions", suggestions}};
  for (const auto& issue : issues) out["issues"].push_back(issue.to_dict());
  for (const auto& warning : warnings) out["warnings"].push_back(warning.to_dict());
  return out;
}

int chapter_number_of(const Json& value) {
  if (value.is_null() || value.is_boolean()) return 1;
  if (value.is_number_integer())
    return static_cast<int>(std::max<std::int64_t>(1, value.get<std::int64_t>()));
  // The fraction is cut off before the lower bound applies: 7.9 gives 7, while 0.5 becomes 0 and
  // then 1.
  if (value.is_number_float())
    return std::max(1, static_cast<int>(std::trunc(value.get<double>())));
  const std::string text = text::strip(json_fields::plain_text(value));
  // The first run of decimal digits, in any script.
  long long number = -1;
  std::size_t offset = 0;
  // Goes by code points, with decode_next moving the offset on. In "ch. 12-15" the letters are
  // passed over, 1 and 2 build 12, and the hyphen ends the run.
  while (offset < text.size()) {
    const int digit = text::digit_value(text::decode_next(text, offset));
    if (digit >= 0) {
      number = (number < 0 ? 0 : number) * 10 + digit;
      if (number > 1'000'000'000) break;
    } else if (number >= 0) {
      break;
    }
  }
  // Covers both no digits (-1) and a run of zeros. A minus sign in text is just a non-digit, so
  // the text "-5" gives 5 although the number -5 gives 1.
  return number < 1 ? 1 : static_cast<int>(number);
}

// The action plays no part in the result. This check is given no chapter, so its issue is placed
// at chapter 1, as in the relationship and foreshadowing checks.
std::vector<Issue> ConsistencyChecker::check_character_consistency(
    std::string_view character_id, std::string_view /*action*/, const ConsistencyContext& context) {
  if (bible_has(context, character_id)) return {};
  return {Issue(IssueType::kCharacterInconsistency, Severity::kCritical,
                missing_character(character_id), 1)};
}

std::vector<Issue> ConsistencyChecker::check_relationship_consistency(
    std::string_view char1, std::string_view char2, std::string_view /*new_relation*/,
    const ConsistencyContext& context) {
  std::vector<Issue> issues;
  // Each id is tested by itself: two unknown characters give two issues, and the same unknown id
  // in both places is reported twice.
  for (std::string_view id : {char1, char2}) {
    if (!bible_has(context, id)) {
      issues.emplace_back(IssueType::kRelationshipInconsistency, Severity::kCritical,
                          missing_character(id), 1);
    }
  }
  return issues;
}

std::vector<Issue> ConsistencyChecker::check_event_logic(const Json& event,
                                                         const ConsistencyContext& context) {
  std::vector<Issue> issues;
  const auto involved = event.is_object() ? event.find("involved_characters") : event.end();
  // An event without a list of characters is accepted with no issue. The object test comes first
  // because `involved` is a mere placeholder for other types.
  if (!event.is_object() || involved == event.end() || !involved->is_array()) return issues;
  // A missing chapter reads as null, which chapter_number_of turns into 1.
  const int location = chapter_number_of(event.value("chapter", Json()));
  for (const auto& id : *involved) {
    const std::string char_id = json_fields::plain_text(id);
    // An unknown character is rated important here, not critical, so it does not by itself make
    // has_critical_issues true.
    if (!bible_has(context, char_id)) {
      issues.emplace_back(IssueType::kEventLogicError, Severity::kImportant,
                          "Event involves unknown character '" + char_id + "'", location);
    }
  }
  return issues;
}

std::vector<Issue> ConsistencyChecker::check_foreshadowing(std::string_view foreshadowing_id,
                                                           const ConsistencyContext& context) {
  if (context.foreshadowing_registry.get_by_id(foreshadowing_id)) return {};
  return {Issue(IssueType::kForeshadowingError, Severity::kCritical,
                "Foreshadowing '" + std::string(foreshadowing_id) + "' not found in registry", 1)};
}

std::string ConsistencyChecker::resolve_foreshadowing_reference(const Json& data,
                                                                const ConsistencyContext& context) {
  const auto field = [&](const char* key) {
    return data.is_object() && data.contains(key) ? json_fields::plain_text(data.at(key))
                                                  : std::string();
  };
  const std::string id = text::strip(field("foreshadowing_id"));
  // A known id wins outright, whatever description the record carries.
  if (!id.empty() && context.foreshadowing_registry.get_by_id(id)) return id;
  std::string wanted;
  for (const char* key : {"description", "foreshadowing_description", "resolved_foreshadowing"}) {
    wanted = field(key);
    if (!wanted.empty()) break;
  }
  // With no description, the unknown id is itself matched as text, so a record that holds a hook's
  // description in its id field can still be resolved.
  if (wanted.empty()) wanted = id;
  wanted = lowered(wanted);
  if (wanted.empty()) return id;
  std::vector<std::string> near;
  for (const auto& f : context.foreshadowing_registry.foreshadowings()) {
    const std::string known = lowered(f.description());
    // An empty text is found inside any other, so a hook without a description would be near to
    // everything.
    if (known.empty()) continue;
    // An equal description returns at once, even when near ones were met earlier in the loop.
    if (known == wanted) return f.id();
    // Containment counts in both directions. With hooks "red key" and "old map", the text "the red
    // key turns" is near the first alone and gives its id; a further hook "key" would make two,
    // and the result is then empty.
    if (known.find(wanted) != std::string::npos || wanted.find(known) != std::string::npos)
      near.push_back(f.id());
  }
  if (near.size() == 1) return near.front();
  // With no near match the given id goes back unchanged, so check_foreshadowing can name it in its
  // issue.
  return near.empty() ? id : "";
}

// Issues stand in the order of the loops below; warnings and suggestions stay empty. When a fact
// throws, the findings gathered so far are lost with the report.
ConsistencyReport ConsistencyChecker::check_all(const ChapterState& state,
                                                const ConsistencyContext& context) {
  ConsistencyReport report;
  const auto add = [&](std::vector<Issue> found) {
    report.issues.insert(report.issues.end(), found.begin(), found.end());
  };
  for (const auto& action : state.character_actions) {
    // The check ignores the action text, yet its key must be present or the whole call throws. The
    // same holds for new_type below.
    add(check_character_consistency(json_fields::plain_text(required(action, "character_id")),
                                    json_fields::plain_text(required(action, "action")), context));
  }
  for (const auto& change : state.relationship_changes) {
    add(check_relationship_consistency(json_fields::plain_text(required(change, "char1")),
                                       json_fields::plain_text(required(change, "char2")),
                                       json_fields::plain_text(required(change, "new_type")),
                                       context));
  }
  for (const auto& event : state.events) add(check_event_logic(event, context));
  for (const auto& resolved : state.foreshadowing_resolved) {
    add(check_foreshadowing(resolve_foreshadowing_reference(resolved, context), context));
  }
  return report;
}

}  // namespace vellumor::domain
