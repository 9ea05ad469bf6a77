/*
 * Builds the validation messages that carry a name, a limit or a list of choices. Each function
 * depends on its arguments alone and returns a new string. Number bounds arrive as finished text,
 * so their form ("0" or "0.0") is settled by the caller, while lengths arrive as counts and get
 * their noun ending from plural().
 */
#include "common/schema/messages.h"

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"

namespace vellumor::schema::messages {

namespace {

// Zero takes the "s" too: "at least 0 characters".
std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

std::string model_type(const std::string& name) {
  return "Input should be a valid dictionary or instance of " + name;
}

std::string greater_than(const std::string& bound) {
  return "Input should be greater than " + bound;
}
std::string greater_than_equal(const std::string& bound) {
  return "Input should be greater than or equal to " + bound;
}
std::string less_than(const std::string& bound) { return "Input should be less than " + bound; }
std::string less_than_equal(const std::string& bound) {
  return "Input should be less than or equal to " + bound;
}

std::string string_too_short(std::size_t min_length) {
  return "String should have at least " + std::to_string(min_length) + " character" +
         plural(min_length);
}
std::string string_too_long(std::size_t max_length) {
  return "String should have at most " + std::to_string(max_length) + " character" +
         plural(max_length);
}

std::string too_short(std::size_t min_length, std::size_t actual_length) {
  return "List should have at least " + std::to_string(min_length) + " item" + plural(min_length) +
         " after validation, not " + std::to_string(actual_length);
}
// The noun follows the limit, not the actual length: too_long(1, 3) reads "at most 1 item after
// validation, not 3".
std::string too_long(std::size_t max_length, std::size_t actual_length) {
  return "List should have at most " + std::to_string(max_length) + " item" + plural(max_length) +
         " after validation, not " + std::to_string(actual_length);
}

std::string one_of(const std::vector<Json>& allowed) {
  std::string expected;
  for (std::size_t idx = 0; idx < allowed.size(); ++idx) {
    // Of three values, idx 1 is preceded by ", " and idx 2, the last, by " or "; a single value
    // gets no separator.
    if (idx > 0) expected += idx + 1 == allowed.size() ? " or " : ", ";
    expected += text::repr(nlohmann::json(allowed[idx]));
  }
  return "Input should be " + expected;
}

// The text is appended as given, with no punctuation added.
std::string value_error(const std::string& text) { return "Value error, " + text; }

}  // namespace vellumor::schema::messages
