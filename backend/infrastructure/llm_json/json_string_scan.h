#pragma once

namespace vellumor::llm_json {

// Tells a forward scan over JSON text which characters belong to strings, so
// that brackets and commas inside a string are not read as syntax.
class JsonStringScan {
 public:
  // Takes the next character; true when it is part of a string (its quotes
  // included).
  bool step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    if (c == '"') in_string_ = true;
    return in_string_;
  }
  bool in_string() const { return in_string_; }
  // Inside a string, right after a backslash.
  bool escaped() const { return escaped_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace vellumor::llm_json
