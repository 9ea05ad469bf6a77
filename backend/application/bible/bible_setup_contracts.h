#pragma once

#include <string>
#include <vector>

#include "application/ai/invocation/contracts/contract_publishing.h"
#include "domain/invocation/invocation_records.h"

// The contracts of the three reviewed bible stages of the setup guide
// (worldbuilding, characters, locations): input bindings from the node's
// template references plus the keys each stage always needs, fixed output
// bindings whose values feed the next stage, a fully interactive invocation
// definition.
namespace vellumor::application {

// Input bindings of "bible-worldbuilding", "bible-characters" or
// "bible-locations", sorted by variable key.
std::vector<domain::VariableBinding> bible_setup_input_bindings(
    const std::string& node_key, const invocation::ContractStores& stores = {});
// Output bindings of the node in table order; empty for another node.
std::vector<domain::VariableBinding> bible_setup_output_bindings(const std::string& node_key);

// The invocation definition of "bible.setup.worldbuilding|characters|locations". Throws
// std::invalid_argument "unsupported bible setup operation: …"; the node's
// publication errors as std::runtime_error.
domain::InvocationDefinition bible_setup_spec(const std::string& operation,
                                              const invocation::ContractStores& stores = {});

// Seeds, syncs the node (its failure reaches the caller), then in one
// transaction the input set, the stored (or default) output set and the
// published spec "spec:<node>:v1". Throws std::invalid_argument for an
// operation or node that is not a bible stage.
domain::InvocationDefinition ensure_bible_setup_contract(const invocation::ContractStores& stores,
                                                         const std::string& operation,
                                                         const std::string& node_key);

// Stores the default output bindings of the node (or of all three) where
// its output set holds none.
void ensure_bible_setup_output_bindings(const std::string& node_key = "");

}  // namespace vellumor::application
