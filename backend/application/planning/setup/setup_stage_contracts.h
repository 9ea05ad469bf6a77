#pragma once

#include <string>
#include <vector>

#include "application/ai/invocation/contracts/contract_publishing.h"
#include "domain/invocation/invocation_records.h"

// The invocation contracts of the two planning stages of the setup guide:
// main-plot options and the plot outline. Both are built by one rule (the
// node's template references decide the input bindings; fixed output
// bindings; a fully interactive invocation definition with the stage's
// continuation).
namespace vellumor::application::planning::setup {

inline constexpr char kMainPlotStage[] = "main_plot";
inline constexpr char kMainPlotOperation[] = "setup.main_plot_options";
inline constexpr char kMainPlotNode[] = "planning-main-plot-option";
inline constexpr char kMainPlotContinuation[] = "setup_main_plot_options";
inline constexpr char kSetupTaskMarker[] = "setup_main_plot_options_v1";

inline constexpr char kPlotOutlineStage[] = "plot_outline";
inline constexpr char kPlotOutlineOperation[] = "setup.plot_outline";
inline constexpr char kPlotOutlineNode[] = "planning-plot-outline";
inline constexpr char kPlotOutlineContinuation[] = "setup_plot_outline";

// The change summary of every node sync the setup contracts make.
inline constexpr char kNodeSyncSummary[] = "变量中心最终重构同步";

using invocation::ContractStores;

std::vector<domain::VariableBinding> setup_main_plot_input_bindings(
    const ContractStores& stores = {});
std::vector<domain::VariableBinding> setup_plot_outline_input_bindings(
    const ContractStores& stores = {});
std::vector<domain::VariableBinding> setup_main_plot_output_bindings();
std::vector<domain::VariableBinding> setup_plot_outline_output_bindings();

// The invocation definition of the stage, pinned to the node's active version. Throws
// std::runtime_error "Vellumor 节点未发布: …" / "Vellumor 节点缺少 active version: …".
domain::InvocationDefinition setup_main_plot_spec(const ContractStores& stores = {});
domain::InvocationDefinition setup_plot_outline_spec(const ContractStores& stores = {});

// Seeds the library, syncs the node (its failure reaches the caller), then in
// one transaction: the derived input bindings, the stored output bindings (or
// the defaults when none are stored), the invocation definition
// "spec:<node>:v1" as published; registers the stage's continuation. Returns
// the definition.
domain::InvocationDefinition ensure_setup_main_plot_contract(const ContractStores& stores = {});
domain::InvocationDefinition ensure_setup_plot_outline_contract(const ContractStores& stores = {});

// The phase frame the stage's stream sends first, and the review and done
// event names.
nlohmann::ordered_json main_plot_ui_events();
nlohmann::ordered_json plot_outline_ui_events();

// {stage, operation, node_key, input_aliases, output_aliases} as JSON text,
// keys sorted, non-ASCII unescaped.
std::string main_plot_debug_contract_summary(const ContractStores& stores = {});
std::string plot_outline_debug_contract_summary(const ContractStores& stores = {});

}  // namespace vellumor::application::planning::setup
