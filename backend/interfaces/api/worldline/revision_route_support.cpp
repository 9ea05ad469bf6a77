/*
 * Carries a revision request from raw text to the structure the services take. A route calls the
 * novel check, then revision_body with a schema, then revision_point or optional_member on the
 * result. The later helpers do not validate again, so they may only be given a body that has
 * passed its schema.
 */
#include "interfaces/api/worldline/revision_route_support.h"

#include "application/ports/narrative_state_services.h"
#include "common/schema/validation.h"
#include "interfaces/api/evolution/story_state_novel_check.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

void require_revision_novel(const std::string& novel_id) { require_story_state_novel(novel_id); }

nlohmann::ordered_json revision_body(const http::Request& request, const schema::Schema& schema) {
  // An empty body counts as {}, so a missing required field is reported by the schema and not as
  // broken JSON. With exceptions off, a syntax error yields a discarded value, which the next
  // check turns into a 422.
  auto input = nlohmann::ordered_json::parse(
      request.body.empty() ? std::string("{}") : request.body, nullptr,
      /*allow_exceptions=*/false);
  if (input.is_discarded()) {
    throw http::RequestValidationError(
        {schema::Issue{{"body"}, "JSON decode error", "json_invalid"}});
  }
  schema::ValidateOptions options;
  // Prefixes the location of every issue, so the client sees that the fault lies in the body, just
  // as for the JSON error above.
  options.loc = {"body"};
  options.is_request_body = true;
  options.bounded = true;
  auto outcome = schema::validate(schema, input, options);
  if (!outcome.ok()) throw http::RequestValidationError(std::move(outcome.issues));
  return std::move(outcome.value);
}

// Treats null and absent alike, while an empty object, list or text still counts as a value.
std::optional<nlohmann::ordered_json> optional_member(const nlohmann::ordered_json& body,
                                                      const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return *found;
}

// Takes the caller's fields by value and appends the shared ones, so they come first in the
// finished schema.
schema::Schema revision_point_schema(std::string name, std::vector<schema::Field> head) {
  using namespace schema;
  for (const char* state : {"story_state", "character_masks", "emotion_ledger"}) {
    head.push_back({state, dict().optional()});
  }
  head.push_back({"active_foreshadows", list(string()).optional()});
  head.push_back({"outline", string().optional()});
  head.push_back({"recent_summary", string().optional()});
  return object(std::move(name), std::move(head));
}

// Reads trigger_type and name without a check, so the schema's head must declare both as required
// or with a default. It leaves branch_name alone, and a caller that has a branch sets it
// afterwards.
application::ports::RevisionPointRequest revision_point(const std::string& novel_id,
                                                        const nlohmann::ordered_json& body) {
  application::ports::RevisionPointRequest point;
  point.novel_id = novel_id;
  point.trigger_type = body["trigger_type"].get<std::string>();
  point.name = body["name"].get<std::string>();
  point.description = optional_text(body, "description");
  point.story_state = optional_member(body, "story_state");
  point.character_masks = optional_member(body, "character_masks");
  point.emotion_ledger = optional_member(body, "emotion_ledger");
  point.active_foreshadows = optional_member(body, "active_foreshadows");
  point.outline = optional_text(body, "outline");
  point.recent_summary = optional_text(body, "recent_summary");
  return point;
}

}  // namespace vellumor::interfaces
