#pragma once

#include <optional>
#include <string>
#include <string_view>

// Small readers of the process environment. Every call reads anew; nothing is
// cached, so a variable changed after start is seen by later readers.
namespace vellumor::env {

// The variable's value, or nullopt when unset.
std::optional<std::string> get(std::string_view name);

// The value, or `fallback` when unset.
std::string get_or(std::string_view name, std::string_view fallback);

// The value trimmed, or "" when unset.
std::string trimmed(std::string_view name);

// The value as a whole number of zero or more (blanks around it allowed), or
// `fallback` when unset or anything else.
long long non_negative_or(std::string_view name, long long fallback);

// Switch truthiness: trimmed, lower-cased, one of "1", "yes", "true".
// Unset counts as false.
bool truthy(std::string_view name);

// Sets or replaces the variable.
void set(std::string_view name, std::string_view value);

// Sets the variable only when it is unset.
void set_default(std::string_view name, std::string_view value);

void unset(std::string_view name);

}  // namespace vellumor::env
