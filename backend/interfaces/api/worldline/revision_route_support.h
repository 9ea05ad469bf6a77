#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/schema/schema.h"
#include "interfaces/api/body_fields.h"
#include "interfaces/http/request.h"

namespace vellumor::application::ports {
struct RevisionPointRequest;
}

// What the worldline and snapshot routes share: the book comes first (an
// unknown one answers 404 "Novel not found" before the body is looked at),
// then the body against its schema (422), then the request fields.
namespace vellumor::interfaces {

// 404 "Novel not found" unless the book exists.
void require_revision_novel(const std::string& novel_id);

// The body validated against `schema` after the novel check; 422 with the
// issues under "body" otherwise.
nlohmann::ordered_json revision_body(const http::Request& request, const schema::Schema& schema);

// Any member of a validated body, nullopt when null or absent.
std::optional<nlohmann::ordered_json> optional_member(const nlohmann::ordered_json& body,
                                                      const char* key);

// The body of a new checkpoint or snapshot: `head` (its own fields), then the
// saved state both take, each optional: story state, character masks,
// emotion ledger, active foreshadows, outline and recent summary.
schema::Schema revision_point_schema(std::string name, std::vector<schema::Field> head);

// A new checkpoint or snapshot of the book from its validated body: trigger
// type, name, description and the saved state (absent members stay absent).
application::ports::RevisionPointRequest revision_point(const std::string& novel_id,
                                                        const nlohmann::ordered_json& body);

}  // namespace vellumor::interfaces
