#pragma once

#include <functional>
#include <string>

#include "application/ai/invocation/contracts/contract_publishing.h"
#include "domain/invocation/invocation_records.h"

namespace vellumor::application::invocation {

// Decides whether a publisher serves (operation, node key).
using ContractMatcher =
    std::function<bool(const std::string& operation, const std::string& node_key)>;
using ContractPublisherFunction =
    std::function<domain::InvocationDefinition(const ContractStores& stores)>;

// Adds a publisher of another subsystem (setup guide stages, autopilot
// planning and writing) to the process table. Such publishers are consulted
// before the built-in ones, in registration order. Thread safe.
void register_invocation_contract_publisher(ContractMatcher matches,
                                            ContractPublisherFunction publish);

// Publishes the contract of a capability on demand, so the definition is current
// with the node's active version before each use.
class InvocationContractRegistry {
 public:
  explicit InvocationContractRegistry(ContractStores stores = {});

  // Runs the publisher of the pair and reads the published definition back.
  // Throws std::invalid_argument "Unsupported invocation contract:
  // operation=…, node_key=…" for a pair no publisher serves (nothing is
  // written); std::runtime_error "InvocationSpec publish failed: …" when no
  // definition of the exact pair is readable afterwards; publisher errors pass
  // through.
  domain::InvocationDefinition ensure_published(const std::string& operation,
                                                const std::string& node_key);

 private:
  ContractStores stores_;
};

domain::InvocationDefinition ensure_invocation_contract(const std::string& operation,
                                                        const std::string& node_key,
                                                        const ContractStores& stores = {});

// Registers every continuation handler this build has (the chapter prose,
// manual chapter and autopilot handlers) in the process registry; a failure is logged with
// its key and the others still register. Called once at start-up in each
// process.
void register_builtin_continuation_handlers();

}  // namespace vellumor::application::invocation
