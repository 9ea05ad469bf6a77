/*
 * Finds the publisher for an operation and node key, runs it, and returns the definition as
 * stored. ensure_invocation_contract wraps this in a temporary registry for a single call.
 * Publishers from other subsystems sit in one process-wide list behind a mutex and are searched
 * after the setup stages but before the built-in contracts. Continuation handlers are registered
 * separately, by a function meant for start-up.
 */
#include "application/ai/invocation/contracts/invocation_contract_registry.h"

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "application/ai/invocation/autopilot/autopilot_continuations.h"
#include "application/ai/invocation/continuation_registry.h"
#include "application/ai/invocation/contracts/autopilot_contracts.h"
#include "application/ai/invocation/contracts/autopilot_helper_contracts.h"
#include "application/ai/invocation/contracts/chapter_contracts.h"
#include "application/planning/setup/onboarding_stage_registry.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"

namespace vellumor::application::invocation {
namespace {

auto& invocation_contract_registry_log() {
  static auto logger = logging::get_logger("application.ai.invocation.contracts");
  return logger;
}

// A vector rather than a map, because the matchers are arbitrary predicates and the registration
// order decides which one wins.
struct ExternalPublishers {
  std::mutex mu;
  std::vector<std::pair<ContractMatcher, ContractPublisherFunction>> entries;  // guarded by mu
};

// Created on first use, so a publisher can be registered even while other static objects are still
// being initialised.
ExternalPublishers& external_publishers() {
  static ExternalPublishers publishers;
  return publishers;
}

// The first match wins, and an empty function means that no publisher serves the pair.
ContractPublisherFunction find_publisher(const std::string& operation,
                                         const std::string& node_key) {
  // The setup guide's stages first: their table owns their contracts.
  if (const auto* stage = planning::setup::find_onboarding_stage_definition(operation, node_key)) {
    return stage->contract_ensurer;
  }
  {
    auto& external = external_publishers();
    // The matchers run under this lock, so a matcher must not register a publisher: the mutex is
    // not recursive. The publisher is returned as a copy and runs after the lock is released.
    std::lock_guard lock(external.mu);
    for (const auto& [matches, publish] : external.entries) {
      if (matches(operation, node_key)) return publish;
    }
  }
  // Both lookups return a null pointer for a pair they do not serve, which lets the search go on.
  if (auto helper = find_autopilot_helper_publisher(operation, node_key)) return helper;
  if (auto autopilot = find_autopilot_publisher(operation, node_key)) return autopilot;
  // These literals must stay equal to the operation and node key that the chapter publishers
  // write, otherwise the read-back in ensure_published looks for a pair that was not stored.
  if (operation == "chapter.generate" && node_key == "chapter-generation-main") {
    return ensure_manual_chapter_generation_contract;
  }
  if (operation == "chapter.generate.prose" && node_key == "chapter-prose-generation") {
    return ensure_chapter_prose_generation_contract;
  }
  return {};
}

}  // namespace

void register_invocation_contract_publisher(ContractMatcher matches,
                                            ContractPublisherFunction publish) {
  auto& external = external_publishers();
  std::lock_guard lock(external.mu);
  // Duplicates are not detected. A second publisher for the same pair is kept but never reached,
  // because the earlier entry matches first.
  external.entries.emplace_back(std::move(matches), std::move(publish));
}

// Copies the pointers, not the stores, so any store passed in must outlive the registry.
InvocationContractRegistry::InvocationContractRegistry(ContractStores stores) : stores_(stores) {}

domain::InvocationDefinition InvocationContractRegistry::ensure_published(
    const std::string& operation, const std::string& node_key) {
  const ContractPublisherFunction publish = find_publisher(operation, node_key);
  if (!publish) {
    throw vellumor::text::InvalidArgument(
        "Unsupported invocation contract: operation=" + operation + ", node_key=" + node_key);
  }
  // The returned definition is ignored on purpose of the read below: the caller gets what the
  // database holds for this exact pair, which also exposes a publisher that wrote under another
  // operation or node key.
  publish(stores_);
  const auto definition = persistence::SqliteInvocationDefinitionRepository(stores_.database())
                              .get(operation, node_key);
  if (!definition) {
    throw vellumor::text::RuntimeError("InvocationSpec publish failed: operation=" + operation +
                                       ", node_key=" + node_key);
  }
  return *definition;
}

domain::InvocationDefinition ensure_invocation_contract(const std::string& operation,
                                                        const std::string& node_key,
                                                        const ContractStores& stores) {
  return InvocationContractRegistry(stores).ensure_published(operation, node_key);
}

void register_builtin_continuation_handlers() {
  // The names on the left are used only in the log message; each function registers under its own
  // key or keys. "autopilot" is such a label for a whole group.
  const std::pair<const char*, void (*)(ContinuationRegistry&)> registrations[] = {
      {kChapterProseContinuationKey, register_chapter_prose_generation_continuation},
      {kManualChapterContinuationKey, register_manual_chapter_generation_continuation},
      {"autopilot", register_autopilot_continuations},
  };
  for (const auto& [key, register_handler] : registrations) {
    // The try block sits inside the loop, so one failing registration does not stop the ones after
    // it.
    try {
      register_handler(continuation_registry());
    } catch (const std::exception& error) {
      VLOG_ERROR(invocation_contract_registry_log(),
                 "failed to register continuation handler {}: {}", key, error.what());
    }
  }
}

}  // namespace vellumor::application::invocation
