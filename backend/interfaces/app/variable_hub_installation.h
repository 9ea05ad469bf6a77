#pragma once

#include <memory>

namespace vellumor::domain {
class VariableHubRepository;
}
namespace vellumor::application {
class VariableHubWriter;
class BibleFactSource;
class WorldbuildingFactSource;
}  // namespace vellumor::application

namespace vellumor::interfaces {

// The process's Variable Hub over the default database, opened on first use.
domain::VariableHubRepository& process_variable_hub();

// The Hub as the novel service's Variable Hub port: novel creation and
// updates mirror their setup keys. Opens nothing until the first use.
std::unique_ptr<application::VariableHubWriter> make_novel_variable_writer();
// Installs the Hub as the invocation control plane's Hub port (binding sets,
// output writes, variable resolution), and the bible and worldbuilding
// stores as the backfill's fact sources. Both processes call it at start-up;
// it opens nothing until the first use.
void install_variable_hub();

// The stores the Hub backfill reads a novel's bible and worldbuilding from,
// installed by install_variable_hub(). Without them (null) the backfill
// writes setup facts only and logs a warning.
struct BackfillFactSources {
  std::shared_ptr<application::BibleFactSource> bible;
  std::shared_ptr<application::WorldbuildingFactSource> worldbuilding;
};
void install_backfill_fact_sources(BackfillFactSources sources);
// A copy of the installed sources (thread-safe).
BackfillFactSources backfill_fact_sources();

}  // namespace vellumor::interfaces
