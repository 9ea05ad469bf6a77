#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/engine/theme/theme_agent.h"

namespace vellumor::application::engine {

// Finds the theme agent of a novel's genre. A registry that is filled once and
// then only read may be shared between threads.
class ThemeAgentRegistry {
 public:
  virtual ~ThemeAgentRegistry() = default;

  // The filed agent keys in registration order.
  virtual std::vector<std::string> registered_keys() const = 0;

  // Registers the built-in genre agents; returns how many were registered.
  // An agent that fails to load is logged as a warning and skipped.
  virtual int auto_discover() = 0;

  // The agent for a genre key in any letter case or a Chinese genre label
  // (a label holding "武侠", "江湖" or "国术" finds the wuxia agent); null when
  // no agent serves it.
  virtual std::shared_ptr<const ThemeAgent> get(std::string_view genre_key) const = 0;
};

// A new, empty registry of the process's agent implementation.
std::unique_ptr<ThemeAgentRegistry> make_theme_agent_registry();

}  // namespace vellumor::application::engine
