/*
 * Connects the process's one Variable Hub to its users without opening the database at start-up.
 * The hub itself is created on first use over the default database; the novel writer gets a
 * function that fetches it, and the invocation control plane gets a port over a forwarding object
 * that looks it up on each call. Beside the hub, a mutex guards the pair of fact sources for the
 * backfill, which installation replaces as a whole and readers take as a copy.
 */
#include "interfaces/app/variable_hub_installation.h"

#include <mutex>

#include "application/ai/variables/backfill_sources.h"
#include "application/ai/variables/hub_invocation_port.h"
#include "application/ai/variables/hub_novel_variable_writer.h"
#include "application/bible/bible_fact_sources.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

namespace vellumor::interfaces {

namespace {

std::mutex& sources_mu() {
  static std::mutex mu;
  return mu;
}

// Both pointers are null until something is installed. The reference is to shared state, so
// callers hold sources_mu() for as long as they use it.
BackfillFactSources& installed_sources() {
  static BackfillFactSources sources;
  return sources;
}

// The process's Hub, reached at each call, so installing the ports at
// start-up opens no database.
class ProcessHub final : public domain::VariableHubRepository {
 public:
  using domain::VariableHubValues::set_value;
  std::optional<domain::VariableValue> get_value(const std::string& key,
                                                 const std::string& context_key) override {
    return process_variable_hub().get_value(key, context_key);
  }
  std::optional<domain::VariableDefinition> get_definition(const std::string& key) override {
    return process_variable_hub().get_definition(key);
  }
  // Overriding this overload hides the inherited set_value functions from name lookup; the using
  // declaration above keeps them callable on this class.
  std::optional<domain::VariableValue> set_value(const domain::VariableWrite& write) override {
    return process_variable_hub().set_value(write);
  }
  std::vector<domain::HubListedValue> list_current_values(const std::string& context_key) override {
    return process_variable_hub().list_current_values(context_key);
  }
  std::vector<domain::VariableBinding> get_bindings(const std::string& set_id,
                                                    const std::string& node_key) override {
    return process_variable_hub().get_bindings(set_id, node_key);
  }
  std::vector<domain::VariableBinding> get_output_bindings(const std::string& set_id,
                                                           const std::string& node_key) override {
    return process_variable_hub().get_output_bindings(set_id, node_key);
  }
  void set_bindings(const std::string& set_id, const std::string& node_key,
                    const std::vector<domain::VariableBinding>& bindings,
                    const std::string& direction) override {
    process_variable_hub().set_bindings(set_id, node_key, bindings, direction);
  }
};

}  // namespace

// If opening the database throws, the static hub counts as not initialized and the next call tries
// again.
domain::VariableHubRepository& process_variable_hub() {
  // Stateless over the process's database handle, which lives as long.
  static persistence::SqliteVariableHubRepository hub(persistence::get_database());
  return hub;
}

std::unique_ptr<application::VariableHubWriter> make_novel_variable_writer() {
  return std::make_unique<application::HubNovelVariableWriter>(
      []() -> domain::VariableHubValues& { return process_variable_hub(); });
}

void install_variable_hub() {
  // Process-lifetime objects: the control plane keeps a pointer to the port.
  static ProcessHub hub;
  // Holds on to the forwarding hub, so it is declared after it: statics are destroyed in reverse
  // order, and the port goes first. A repeated call reuses both objects but installs new fact
  // sources.
  static application::HubInvocationPort port(hub);
  application::invocation::install_variable_hub_port(&port);
  // The backfill reads bibles and worldbuilding from their stores.
  install_backfill_fact_sources({std::make_shared<application::StoreBibleFacts>(),
                                 std::make_shared<application::StoreWorldbuildingFacts>()});
}

void install_backfill_fact_sources(BackfillFactSources sources) {
  std::lock_guard lock(sources_mu());
  // Both pointers change under one lock, so a reader never gets the bible source of one
  // installation with the worldbuilding source of another.
  installed_sources() = std::move(sources);
}

BackfillFactSources backfill_fact_sources() {
  std::lock_guard lock(sources_mu());
  // The copy is made before the lock is released, and its shared pointers keep the sources alive
  // even if others are installed meanwhile.
  return installed_sources();
}

}  // namespace vellumor::interfaces
