#pragma once

#include "common/schema/schema.h"

// Request bodies of the AI session routes. Members not listed are ignored.
namespace vellumor::interfaces::ai_invocations {

// operation, node_key (required); variables, context, config, metadata (maps,
// default {}); policy (one of the six policy texts, or absent).
const schema::Schema& invocation_create_request();
// attempt_id (required); accepted_by ("user"); the three commit flags (false); metadata ({}).
const schema::Schema& adoption_accept_request();
// decision_id (required).
const schema::Schema& commit_create_request();
// resumed_by ("user"), config ({}), metadata ({}).
const schema::Schema& resume_invocation_request();
// system_template (""), user_template (absent: keep the frozen user template).
const schema::Schema& prompt_draft_request();
// values ({}), updated_by ("user").
const schema::Schema& variable_update_request();

}  // namespace vellumor::interfaces::ai_invocations
