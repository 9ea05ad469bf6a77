#pragma once

#include <memory>

#include "application/engine/theme/theme_agent_registry.h"

namespace vellumor::engine::pipelines {

// The process's theme agent registry, made and filled by discovery on first
// use and then only read, so any thread may use it. Agents are immutable, so
// one discovered registry serves every chapter exactly as a registry
// rediscovered per lookup would, without rebuilding eleven agents twice a
// chapter.
std::shared_ptr<const application::engine::ThemeAgentRegistry> discovered_theme_agent_registry();

}  // namespace vellumor::engine::pipelines
