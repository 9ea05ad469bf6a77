#pragma once

#include <string>

#include "application/ai/invocation/contracts/contract_publishing.h"
#include "domain/invocation/invocation_records.h"

// The contracts of the autopilot's secondary calls: one input binding per
// template placeholder of the node (no variable key, so every required value
// comes from the caller), policy DIRECT, no outputs and no continuation.
namespace vellumor::application::invocation {

domain::InvocationDefinition ensure_autopilot_voice_rewrite_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_bridge_extract_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_bridge_check_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_bridge_fix_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_tension_score_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_beat_bridge_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_narrative_sync_contract(
    const ContractStores& stores = {});

// The helper publisher of (operation, node key), or nullptr when the pair is
// no helper contract.
using ContractPublisher = domain::InvocationDefinition (*)(const ContractStores&);
ContractPublisher find_autopilot_helper_publisher(const std::string& operation,
                                                  const std::string& node_key);

}  // namespace vellumor::application::invocation
