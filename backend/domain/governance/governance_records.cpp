/*
 * Turns the governance records into JSON objects and reads a single issue back from one. A report
 * serialises its issues through their own to_dict, and from_dict accepts the same six keys that an
 * issue writes, so the two must change together. Keys come out in the order written here, because
 * the JSON type is the ordered one.
 */
#include "domain/governance/governance_records.h"

#include <algorithm>
#include <stdexcept>

#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/shared/record_fields.h"

namespace vellumor::domain::governance {
namespace {

using Json = nlohmann::ordered_json;
namespace fields = record_fields;

}  // namespace

// Serves as the default of the records' time members, so it runs anew for each record built
// without an explicit time.
std::string now_iso() { return timestamps::iso_utc_with_offset(); }

Json NarrativeContract::to_dict() const {
  return {{"novel_id", novel_id},
          {"title_promise", title_promise},
          {"core_question", core_question},
          {"theme_anchors", theme_anchors},
          {"forbidden_early_payoffs", forbidden_early_payoffs},
          {"reveal_budget", reveal_budget},
          {"updated_at", updated_at}};
}

Json CanonicalStoryline::to_dict() const {
  return {{"canonical_id", canonical_id},
          {"novel_id", novel_id},
          {"canonical_key", canonical_key},
          {"title", title},
          {"aliases", aliases},
          {"goal", goal},
          {"conflict", conflict},
          {"span", span},
          {"promise_tags", promise_tags},
          {"status", status},
          {"source_storyline_ids", source_storyline_ids},
          {"updated_at", updated_at}};
}

Json GovernanceIssue::to_dict() const {
  return {{"code", code},     {"severity", severity}, {"title", title},
          {"detail", detail}, {"evidence", evidence}, {"suggestion", suggestion}};
}

Json GovernanceReport::to_dict() const {
  // Starting from an explicit array makes a report without issues write [] instead of null.
  Json issue_maps = Json::array();
  for (const auto& issue : issues) issue_maps.push_back(issue.to_dict());
  return {{"report_id", report_id},
          {"novel_id", novel_id},
          {"chapter_number", chapter_number},
          {"severity", severity},
          {"promise_hit_rate", promise_hit_rate},
          {"issues", std::move(issue_maps)},
          {"budget_patch", budget_patch},
          {"should_pause_autopilot", should_pause_autopilot},
          {"created_at", created_at},
          {"review_status", review_status}};
}

GovernanceIssue GovernanceIssue::from_dict(const Json& data) {
  static const char* const kKeys[] = {"code",   "severity", "title",
                                      "detail", "evidence", "suggestion"};
  // Unknown keys are refused before missing ones are looked for, so a misspelt "sugestion" fails
  // here instead of being dropped silently.
  for (const auto& [key, value] : data.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      throw vellumor::text::InvalidArgument("unexpected governance issue field '" + key + "'");
    }
  }
  fields::require(data, {"code", "severity", "title", "detail"});
  // Filled by position, so the order must match the struct's declaration; two swapped text fields
  // would still compile.
  return {fields::text(data, "code"),          fields::text(data, "severity"),
          fields::text(data, "title"),         fields::text(data, "detail"),
          fields::text_list(data, "evidence"), fields::text(data, "suggestion")};
}

}  // namespace vellumor::domain::governance
