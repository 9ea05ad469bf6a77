#pragma once

#include <memory>

namespace vellumor::domain {
class VariableHubValues;
}
namespace vellumor::application {
class BibleFactSource;
class WorldbuildingFactSource;
}  // namespace vellumor::application

namespace vellumor::interfaces {

// The process's Variable Hub over the default database, opened on first use.
domain::VariableHubValues& process_variable_hub();

// Installs the Hub as the novel service's Variable Hub port, so novel
// creation and updates mirror their setup keys. Both processes call it at
// start-up; it opens nothing until the first write.
void install_variable_hub_writer();

// The stores the Hub backfill reads a novel's bible and worldbuilding from.
// The bible subsystem installs them; until then both are null and the
// backfill writes setup facts only (logging a warning for each novel).
struct BackfillFactSources {
  std::shared_ptr<application::BibleFactSource> bible;
  std::shared_ptr<application::WorldbuildingFactSource> worldbuilding;
};
void install_backfill_fact_sources(BackfillFactSources sources);
// A copy of the installed sources (thread-safe).
BackfillFactSources backfill_fact_sources();

}  // namespace vellumor::interfaces
