#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/bible/bible.h"
#include "domain/bible/character_registry.h"
#include "domain/bible/relationship.h"
#include "domain/chapter/chapter_state.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/tension/plot_arc.h"
#include "domain/timeline/event_timeline.h"

namespace vellumor::domain {

enum class IssueType {
  kCharacterInconsistency,     // "character_inconsistency"
  kRelationshipInconsistency,  // "relationship_inconsistency"
  kEventLogicError,            // "event_logic_error"
  kForeshadowingError,         // "foreshadowing_error"
  kTimelineError,              // "timeline_error"
};
enum class Severity { kCritical, kImportant, kMinor };
std::string_view to_text(IssueType type);
std::string_view to_text(Severity severity);

// One finding, located at a chapter. Immutable.
struct Issue {
  // Throws std::invalid_argument "一致性问题所在的章节须从第 1 章起，请修改后重试", then
  // "description cannot be empty".
  Issue(IssueType type, Severity severity, std::string description, int location);
  nlohmann::ordered_json to_dict() const;  // type, severity, description, location

  IssueType type;
  Severity severity;
  std::string description;
  int location;
};

struct ConsistencyReport {
  std::vector<Issue> issues;
  std::vector<Issue> warnings;
  std::vector<std::string> suggestions;

  bool has_critical_issues() const;
  std::vector<Issue> get_issues_by_type(IssueType type) const;
  std::vector<Issue> get_issues_by_severity(Severity severity) const;
  nlohmann::ordered_json to_dict() const;  // issues, warnings, suggestions
};

// What a check may consult; borrowed, so the records must outlive the check.
// Only the bible and the foreshadowing registry are consulted; the others
// travel with it for later checks (a caller without records passes empty ones).
struct ConsistencyContext {
  const bible::Bible& bible;
  const bible::CharacterRegistry& character_registry;
  const ForeshadowingRegistry& foreshadowing_registry;
  const PlotArc& plot_arc;
  const bible::RelationshipGraph& relationship_graph;
  const EventTimeline& event_timeline;  // carried for the checks; none reads it yet
};

// Checks the facts drawn from a written chapter against the bible and the
// foreshadowing registry. Stateless. An empty character id or a missing key of
// a fact fails the whole check (std::invalid_argument).
class ConsistencyChecker {
 public:
  static std::vector<Issue> check_character_consistency(std::string_view character_id,
                                                        std::string_view action,
                                                        const ConsistencyContext& context);
  static std::vector<Issue> check_relationship_consistency(std::string_view char1,
                                                           std::string_view char2,
                                                           std::string_view new_relation,
                                                           const ConsistencyContext& context);
  static std::vector<Issue> check_event_logic(const nlohmann::ordered_json& event,
                                              const ConsistencyContext& context);
  static std::vector<Issue> check_foreshadowing(std::string_view foreshadowing_id,
                                                const ConsistencyContext& context);
  // The id a resolved-foreshadowing record means: its known id, else the one
  // hook whose description equals (or, alone, contains or is contained in) the
  // record's text; "" when several only nearly match.
  static std::string resolve_foreshadowing_reference(const nlohmann::ordered_json& resolved_data,
                                                     const ConsistencyContext& context);
  static ConsistencyReport check_all(const ChapterState& chapter_state,
                                     const ConsistencyContext& context);
};

// A chapter number written by a model: an integer or real (at least 1), or the
// first run of decimal digits of any script in its text (第７章 gives 7); 1
// when there is none.
int chapter_number_of(const nlohmann::ordered_json& value);

}  // namespace vellumor::domain
