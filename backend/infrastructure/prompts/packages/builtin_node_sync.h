#pragma once

#include <string>
#include <string_view>

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::infrastructure::prompts {

class PromptManager;
class PromptRegistry;

// True for a node key that may name a folder of the package: letters,
// digits, "_", "-" and "." (not first), at most 128 characters.
bool is_safe_node_folder_name(std::string_view node_key);

// Forces one built-in node back to its package folder `nodes/<node_key>`: a
// missing node is inserted into the built-in template; a node out of step
// whose active version the author did not write gets a new "system" version
// (summary `change_summary`) and the package's metadata. Returns true when it
// wrote. The registry's entry for the key is dropped in every case.
//
// Throws std::invalid_argument for a key unfit as a folder name, a
// file-not-found std::runtime_error "missing prompt package node directory:
// <folder>", "builtin prompt template package not found", "prompt node
// missing active version: <key>", and a broken package's error.
//
// Null `manager` / `registry`: the process-wide ones.
bool force_sync_builtin_prompt_node(persistence::DatabaseConnection& db,
                                    const std::string& node_key, const std::string& change_summary,
                                    PromptManager* manager = nullptr,
                                    PromptRegistry* registry = nullptr);

}  // namespace vellumor::infrastructure::prompts
