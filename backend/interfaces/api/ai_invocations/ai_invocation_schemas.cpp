/*
 * Describes the JSON bodies that the session routes accept, one function for each shape. Each
 * schema is a function-local static: it is built on the first call, which C++ guarantees happens
 * once even with concurrent callers, and later calls return a reference to that same object. A
 * member with neither a default nor an optional mark must be sent.
 */
#include "interfaces/api/ai_invocations/ai_invocation_schemas.h"

#include <nlohmann/json.hpp>

namespace vellumor::interfaces::ai_invocations {

using namespace schema;

namespace {

// A free-form map that reads as {} when left out. The default matters to code such as
// open_attempt, which looks up "config" without first testing that it is there.
Schema map_member() { return dict(any()).default_value(Json::object()); }

}  // namespace

const Schema& invocation_create_request() {
  static const Schema kSchema = object(
      "InvocationCreateRequest",
      {
          {"operation", string()},
          {"node_key", string()},
          {"variables", map_member()},
          {"context", map_member()},
          {"policy", literal({"DIRECT", "REVIEW_BEFORE_CALL", "REVIEW_AFTER_CALL",
                              "FULL_INTERACTIVE", "INTERACTIVE_WHEN_AVAILABLE", "AUTOPILOT_PAUSE"})
                         .optional()},
          {"config", map_member()},
          {"metadata", map_member()},
      });
  return kSchema;
}

const Schema& adoption_accept_request() {
  // The flags default to false, so {"attempt_id": "a1"} accepts as "user" and asks for none of the
  // three commits.
  static const Schema kSchema = object(
      "AdoptionAcceptRequest", {
                                   {"attempt_id", string()},
                                   {"accepted_by", string().default_value("user")},
                                   {"commit_prompt_version", boolean().default_value(false)},
                                   {"commit_variable_outputs", boolean().default_value(false)},
                                   {"commit_variable_bindings", boolean().default_value(false)},
                                   {"metadata", map_member()},
                               });
  return kSchema;
}

const Schema& commit_create_request() {
  static const Schema kSchema = object("CommitCreateRequest", {{"decision_id", string()}});
  return kSchema;
}

const Schema& resume_invocation_request() {
  // Every member has a default, so {} is a valid body.
  static const Schema kSchema =
      object("ResumeInvocationRequest", {
                                            {"resumed_by", string().default_value("user")},
                                            {"config", map_member()},
                                            {"metadata", map_member()},
                                        });
  return kSchema;
}

const Schema& prompt_draft_request() {
  // A missing system_template reads the same as an empty one, while a missing user_template can be
  // told apart from "".
  static const Schema kSchema =
      object("PromptDraftRequest", {
                                       {"system_template", string().default_value("")},
                                       {"user_template", string().optional()},
                                   });
  return kSchema;
}

const Schema& variable_update_request() {
  // An empty body is valid here and carries no values to write.
  static const Schema kSchema =
      object("VariableUpdateRequest", {
                                          {"values", map_member()},
                                          {"updated_by", string().default_value("user")},
                                      });
  return kSchema;
}

}  // namespace vellumor::interfaces::ai_invocations
