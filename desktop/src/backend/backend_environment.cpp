/*
 * Turns the desktop program's own variables into the environment a backend child gets, and reads
 * the one setting that moves the port range. The merge works on plain "NAME=value" texts and
 * leaves its inputs and this process's own environment untouched.
 */
#include "backend/backend_environment.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vellumor::desktop {

namespace {

constexpr std::uint32_t kDefaultFirstPort = 8005;

// An entry without '=' is its own name: find gives npos and substr then takes the whole text.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> build_child_environment(const std::vector<std::string>& parent,
                                                 const EnvAdditions& additions) {
  std::vector<std::string> result;
  // One flag per addition, so the second loop appends only those that met no variable of their
  // name in the parent.
  std::vector<bool> used(additions.size(), false);
  for (const std::string& entry : parent) {
    std::string_view name = name_of(entry);
    bool replaced = false;
    for (std::size_t index = 0; index < additions.size(); ++index) {
      if (additions[index].first != name) continue;
      // The first time a name appears, it takes the new value; a duplicate
      // of the name later in the environment is dropped.
      if (!used[index]) result.push_back(additions[index].first + "=" + additions[index].second);
      used[index] = true;
      replaced = true;
    }
    if (!replaced) result.push_back(entry);
  }
  for (std::size_t index = 0; index < additions.size(); ++index) {
    if (!used[index]) result.push_back(additions[index].first + "=" + additions[index].second);
  }
  return result;
}

std::uint32_t first_backend_port() {
  const char* text = std::getenv("VELLUMOR_DESKTOP_FIRST_PORT");
  if (text == nullptr || *text == '\0') return kDefaultFirstPort;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // The whole text must be a number from 1 to 65535. "8005x" stops at the x and "70000" is out of
  // range, so both give 8005.
  if (*end != '\0' || value < 1 || value > 65535) return kDefaultFirstPort;
  return static_cast<std::uint32_t>(value);
}

}  // namespace vellumor::desktop
