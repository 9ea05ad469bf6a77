#include "interfaces/app/variable_hub_installation.h"

#include <mutex>

#include "application/ai/variables/backfill_sources.h"
#include "application/ai/variables/hub_novel_variable_writer.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

namespace vellumor::interfaces {

namespace {

std::mutex& sources_mu() {
  static std::mutex mu;
  return mu;
}

BackfillFactSources& installed_sources() {
  static BackfillFactSources sources;
  return sources;
}

}  // namespace

domain::VariableHubValues& process_variable_hub() {
  // Stateless over the process's database handle, which lives as long.
  static persistence::SqliteVariableHubRepository hub(persistence::get_database());
  return hub;
}

void install_variable_hub_writer() {
  auto writer = std::make_shared<application::HubNovelVariableWriter>(
      []() -> domain::VariableHubValues& { return process_variable_hub(); });
  application::update_manuscript_hooks(
      [&writer](application::ManuscriptHooks& hooks) { hooks.variable_hub = std::move(writer); });
}

void install_backfill_fact_sources(BackfillFactSources sources) {
  std::lock_guard lock(sources_mu());
  installed_sources() = std::move(sources);
}

BackfillFactSources backfill_fact_sources() {
  std::lock_guard lock(sources_mu());
  return installed_sources();
}

}  // namespace vellumor::interfaces
