#pragma once

#include <string>

#include "application/ai/invocation/contracts/autopilot_helper_contracts.h"
#include "application/ai/invocation/contracts/contract_publishing.h"
#include "domain/invocation/invocation_records.h"

// The contracts of the autopilot's planning calls (outline partition of a
// chapter into micro-beats, macro plan, act plan) and writing calls (prose
// of one beat, prose of a chapter, chapter audit, after-chapter
// extraction). Planning contracts take their inputs from the node's
// template names plus their own; writing contracts have fixed inputs. Each
// output alias is a key of the result its continuation returns.
namespace vellumor::application::invocation {

inline constexpr char kAutopilotChapterProseOperation[] = "autopilot.chapter.prose";
inline constexpr char kAutopilotStreamBeatOperation[] = "autopilot.prose.from_script";
inline constexpr char kAutopilotChapterProseContinuation[] = "autopilot_prose_generation";

// Each publishes its binding sets and definition and returns the definition.
// Throw std::runtime_error "Vellumor 节点未发布: <key>" (nothing written) or
// "Vellumor 节点缺少 active version: <key>"; store errors pass through.
domain::InvocationDefinition ensure_autopilot_outline_partition_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_macro_plan_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_act_plan_contract(const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_stream_beat_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_chapter_prose_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_audit_contract(const ContractStores& stores = {});
domain::InvocationDefinition ensure_autopilot_aftermath_contract(const ContractStores& stores = {});

// The publisher the registry uses for (operation, node key), or nullptr.
// The outline partition, audit and aftermath contracts answer their
// operation whatever the node key (the registry then finds no definition of
// another node); the other four only their own pair.
ContractPublisher find_autopilot_publisher(const std::string& operation,
                                           const std::string& node_key);

}  // namespace vellumor::application::invocation
