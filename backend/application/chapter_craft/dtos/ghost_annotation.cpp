/*
 * Validates and serialises a single note about a chapter. The constructor moves its arguments into
 * the members and then checks them, so a note with an unknown type or severity is never handed
 * out. The two constant arrays serve both as the allowed values and as the text of the error
 * messages. to_json writes the fields in a fixed order and keeps the keys of absent ones.
 */
#include "application/chapter_craft/dtos/ghost_annotation.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"

namespace vellumor::application::chapter_craft {

namespace {

// A type added here is accepted and appears in the error message without further changes; the
// order is the one the message shows.
constexpr std::array<const char*, 4> kAnnotationTypes = {
    "setting_conflict", "character_inconsistency", "timeline_error", "other"};
constexpr std::array<const char*, 3> kAnnotationSeverities = {"info", "warning", "error"};

// The std::string on the left makes == compare characters, not pointers. The match is exact, so
// "Warning" is not accepted as "warning".
template <std::size_t N>
bool is_one_of(const std::string& value, const std::array<const char*, N>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&value](const char* item) { return value == item; });
}

template <std::size_t N>
std::string listed(const std::array<const char*, N>& allowed) {
  return text::repr(nlohmann::json(std::vector<std::string>(allowed.begin(), allowed.end())));
}

// A default-constructed JSON value is null. An absent text therefore stays distinct from a present
// but empty one, which is written as "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

}  // namespace

GhostAnnotation::GhostAnnotation(std::string type_value, std::string severity_value,
                                 std::string message_value,
                                 std::optional<std::string> entity_id_value,
                                 std::optional<std::string> entity_name_value,
                                 std::optional<std::string> expected_value,
                                 std::optional<std::string> actual_value)
    : type(std::move(type_value)),
      severity(std::move(severity_value)),
      message(std::move(message_value)),
      entity_id(std::move(entity_id_value)),
      entity_name(std::move(entity_name_value)),
      expected(std::move(expected_value)),
      actual(std::move(actual_value)) {
  // The emptiness checks come first so that an empty type or severity gets its own message instead
  // of the list of allowed values.
  if (type.empty()) throw std::invalid_argument("type cannot be empty");
  if (severity.empty()) throw std::invalid_argument("severity cannot be empty");
  if (message.empty()) throw std::invalid_argument("message cannot be empty");
  if (!is_one_of(type, kAnnotationTypes))
    throw std::invalid_argument("type must be one of " + listed(kAnnotationTypes));
  if (!is_one_of(severity, kAnnotationSeverities)) {
    throw std::invalid_argument("severity must be one of " + listed(kAnnotationSeverities));
  }
}

nlohmann::ordered_json GhostAnnotation::to_json() const {
  return {{"type", type},
          {"severity", severity},
          {"message", message},
          {"entity_id", optional_text(entity_id)},
          {"entity_name", optional_text(entity_name)},
          {"expected", optional_text(expected)},
          {"actual", optional_text(actual)}};
}

}  // namespace vellumor::application::chapter_craft
