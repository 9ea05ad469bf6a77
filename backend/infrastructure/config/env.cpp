/*
 * Wraps getenv, setenv and unsetenv for string_view names, with the readers built on get. A
 * variable set to an empty string still counts as set in get and get_or, whereas trimmed gives ""
 * for both cases.
 */
#include "infrastructure/config/env.h"

#include <charconv>
#include <cstdlib>

#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::env {

std::optional<std::string> get(std::string_view name) {
  // A string_view need not end in a null character, so the name is copied before the C call.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string get_or(std::string_view name, std::string_view fallback) {
  auto value = get(name);
  return value ? *value : std::string(fallback);
}

std::string trimmed(std::string_view name) {
  auto value = get(name);
  return value ? text::strip(*value) : std::string();
}

long long non_negative_or(std::string_view name, long long fallback) {
  const std::string text = trimmed(name);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse: "12abc", "+5" and an overflowing number all give the fallback, as
  // does "-3".
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
    return fallback;
  return value;
}

bool truthy(std::string_view name) {
  auto value = get(name);
  return value && text::is_truthy_text(*value);
}

void set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), /*overwrite=*/1);
}

void set_default(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), /*overwrite=*/0);
}

void unset(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

}  // namespace vellumor::env
