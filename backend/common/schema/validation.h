#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/schema/schema.h"

// Validating a JSON value against a schema. Messages and error types follow
// the wording clients of this service already know:
//   missing            "Field required"
//   int_parsing        "Input should be a valid integer, unable to parse string as an integer"
//   greater_than       "Input should be greater than 0"
//   string_too_long    "String should have at most 200 characters"
//   literal_error      "Input should be 'all' or 'gaps'"
//   extra_forbidden    "Extra inputs are not permitted"
// (messages.h holds the whole set).
namespace vellumor::schema {

// One failed check. `loc` is the path to the failing value: member names and
// list positions (as decimal text), outermost first.
struct Issue {
  std::vector<std::string> loc;
  std::string message;
  std::string type;
};

// `loc` joined with ".": "body.items.0.name".
std::string dotted(const std::vector<std::string>& loc);

struct ValidateOptions {
  // Prefix of every issue's location ("body", "query", ...).
  std::vector<std::string> loc;
  // A top-level record read from a request body: a value of the wrong kind
  // reads "Input should be a valid dictionary or object to extract fields
  // from" (type "model_attributes_type") instead of naming the record.
  bool is_request_body = false;
  // Input from a request: a text or integer member whose schema sets no
  // bound of its own gets the one of input_bounds.h (by its name, or the
  // last part of `loc`), and texts inside free-form values the prose bound.
  bool bounded = false;
};

struct Outcome {
  Json value;                 // the validated value; meaningless when issues exist
  std::vector<Issue> issues;  // in member order, nested members in place
  bool ok() const { return issues.empty(); }
};

// Validates `input`. Never throws for any input (hooks must not throw).
Outcome validate(const Schema& schema, const Json& input, const ValidateOptions& options = {});

// Validates a member that may be absent: nullptr `input` means absent, which
// gives the default or a "missing" issue at `options.loc`.
Outcome validate_member(const Schema& schema, const Json* input, const ValidateOptions& options);

// The same, moving what passes out of `input` instead of copying it; `input`
// is left valid but unspecified, whatever the outcome.
Outcome take_member(const Schema& schema, Json* input, const ValidateOptions& options);

// Thrown by `validate_or_throw`. what(): "<n> validation error(s) for
// <title>" followed by one line per issue: location, message, type.
class ValidationError : public std::runtime_error {
 public:
  ValidationError(std::string title, std::vector<Issue> issues);
  const std::vector<Issue>& issues() const { return issues_; }

 private:
  std::vector<Issue> issues_;
};

// The validated value, or throws ValidationError.
Json validate_or_throw(const Schema& schema, const Json& input);

}  // namespace vellumor::schema
