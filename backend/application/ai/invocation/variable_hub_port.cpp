#include "application/ai/invocation/variable_hub_port.h"

#include <atomic>

#include "infrastructure/logging/logger.h"

namespace vellumor::application::invocation {
namespace {

auto& variable_hub_port_log() {
  static auto logger = logging::get_logger("application.ai.invocation.variable_hub");
  return logger;
}

// Being noreturn lets the overrides below that have a return type end without a return statement.
// The operation name goes into both the log line and the exception text.
[[noreturn]] void unavailable(const char* operation) {
  VLOG_WARN(variable_hub_port_log(), "Variable Hub is not available in this process: {}",
            operation);
  throw VariableHubUnavailableError(operation);
}

// Not owned. The atomic covers reading and swapping the pointer, not calls on the port behind it,
// which needs its own thread safety.
std::atomic<VariableHubPort*> installed_port{nullptr};

}  // namespace

VariableHubUnavailableError::VariableHubUnavailableError(const std::string& reason)
    : std::runtime_error("Variable Hub 不可用: " + reason) {}

std::vector<domain::VariableBinding> UnavailableVariableHub::get_bindings(const std::string&,
                                                                          const std::string&,
                                                                          const std::string&) {
  unavailable("get_bindings");
}
void UnavailableVariableHub::set_bindings(const std::string&, const std::string&,
                                          const std::string&,
                                          const std::vector<domain::VariableBinding>&) {
  unavailable("set_bindings");
}
std::optional<int> UnavailableVariableHub::set_value(const HubValueWrite&) {
  unavailable("set_value");
}
std::optional<std::string> UnavailableVariableHub::definition_display_name(const std::string&) {
  // Reports "get_definition", not the method's own name, so search the logs for that text.
  unavailable("get_definition");
}
domain::VariablePlan UnavailableVariableHub::resolve(
    const domain::InvocationDefinition&, const domain::JsonMap&, const domain::JsonMap&,
    const std::optional<std::vector<domain::VariableBinding>>&) {
  unavailable("resolve");
}
domain::JsonMap UnavailableVariableHub::build_prompt_render_variables(const domain::VariablePlan&) {
  unavailable("build_prompt_render_variables");
}
domain::JsonMap UnavailableVariableHub::aliases_with_dotted_variables(const domain::JsonMap&) {
  unavailable("aliases_with_dotted_variables");
}
std::optional<domain::JsonMap> UnavailableVariableHub::extract_path_value(const domain::JsonMap&,
                                                                          const std::string&) {
  unavailable("extract_path_value");
}
DeclaredBindings UnavailableVariableHub::derive_prompt_declared_input_bindings(
    const std::vector<domain::VariableBinding>&, const std::string&, const std::string&) {
  unavailable("derive_prompt_declared_input_bindings");
}

VariableHubPort& variable_hub_port() {
  static UnavailableVariableHub fallback;
  // Loaded once into a local, so the null test and the dereference see the same pointer even if
  // another thread installs a port in between.
  VariableHubPort* port = installed_port.load();
  return port ? *port : fallback;
}

// Passing null brings the refusing fallback back. References handed out earlier still point to the
// previous port.
void install_variable_hub_port(VariableHubPort* port) { installed_port.store(port); }

}  // namespace vellumor::application::invocation
