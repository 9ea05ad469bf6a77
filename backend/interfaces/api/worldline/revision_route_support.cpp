#include "interfaces/api/worldline/revision_route_support.h"

#include "common/schema/validation.h"
#include "interfaces/api/evolution/story_state_novel_check.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

void require_revision_novel(const std::string& novel_id) { require_story_state_novel(novel_id); }

nlohmann::ordered_json revision_body(const http::Request& request, const schema::Schema& schema) {
  auto input = nlohmann::ordered_json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr,
                                             /*allow_exceptions=*/false);
  if (input.is_discarded()) {
    throw http::RequestValidationError({schema::Issue{{"body"}, "JSON decode error", "json_invalid"}});
  }
  schema::ValidateOptions options;
  options.loc = {"body"};
  options.is_request_body = true;
  options.bounded = true;
  auto outcome = schema::validate(schema, input, options);
  if (!outcome.ok()) throw http::RequestValidationError(std::move(outcome.issues));
  return std::move(outcome.value);
}

std::optional<std::string> optional_text(const nlohmann::ordered_json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<nlohmann::ordered_json> optional_member(const nlohmann::ordered_json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return *found;
}

}  // namespace vellumor::interfaces
