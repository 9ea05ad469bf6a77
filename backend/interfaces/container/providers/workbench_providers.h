#pragma once

namespace vellumor::application::workbench {
struct WorkbenchBundleSources;
}  // namespace vellumor::application::workbench

namespace vellumor::interfaces::providers {

// The workbench bundle's sources over fresh stores of the process's database:
// the database step (kept alive by the step itself, so a step that outlasts
// its caller's limit still reads from living stores), the novel's triples as
// {source_type} maps, and the container's task pool, which is stopped and
// joined at shutdown.
application::workbench::WorkbenchBundleSources get_workbench_bundle_sources();

}  // namespace vellumor::interfaces::providers
