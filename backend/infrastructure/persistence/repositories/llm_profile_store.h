#pragma once

#include <map>
#include <string>
#include <vector>

#include "infrastructure/llm/profiles/llm_profile.h"

namespace vellumor::llm {
class SecretBox;
}

namespace vellumor::persistence {

class DatabaseConnection;

// The tables `llm_profiles` and `llm_config_meta`. Keys are sealed on write
// and opened on read; clear keys of older rows are read as they are.
// Writes run on the calling thread's own connection in one immediate
// transaction, so they are applied when the call returns and their errors
// reach the caller.
//
// Thread safe: every call uses the calling thread's connection.
class LLMProfileStore {
 public:
  // `database` and `box` must outlive the store.
  LLMProfileStore(DatabaseConnection& database, const llm::SecretBox& box);

  struct Stored {
    std::vector<llm::LLMProfile> profiles;    // in stored order
    std::map<std::string, std::string> meta;  // llm_config_meta rows
  };

  // Throws the database's error when reading fails and ProfileValidationError
  // for a row that no longer validates.
  Stored load() const;

  // Replaces both tables with `config` (profiles in order, sort_order = position).
  void replace(const llm::LLMControlConfig& config) const;

  // Writes `config` only when `llm_profiles` is still empty, in the same
  // immediate transaction as the emptiness check. True when it wrote.
  bool seed_if_empty(const llm::LLMControlConfig& config) const;

 private:
  void write_all(const llm::LLMControlConfig& config) const;  // REQUIRES: a transaction is open

  DatabaseConnection& database_;
  const llm::SecretBox& box_;
};

}  // namespace vellumor::persistence
