#include "interfaces/worker/daemon_composition.h"

#include <optional>
#include <string>
#include <vector>

#include "application/bible/bible_lookup.h"
#include "application/bible/planning_bible_source.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/indexing/vector_chapter_renumbering.h"
#include "application/knowledge/knowledge_service.h"
#include "application/audit/cliche_table.h"
#include "infrastructure/config/dotenv.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/log_levels.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/runtime/worker/worker_daemon.h"
#include "interfaces/app/variable_hub_installation.h"
#include "interfaces/container/app_container.h"
#include "interfaces/settings.h"

namespace vellumor::interfaces {

namespace {

constexpr double kPollIntervalSeconds = 10.0;

// The daemon of a build that has no autopilot yet: no novel can be started,
// so the set of running novels is always empty and there is no step to run.
class IdleDaemon final : public runtime::WorkerDaemon {
 public:
  double poll_interval_seconds() const override { return kPollIntervalSeconds; }
  std::vector<std::string> get_active_novels() override { return {}; }
  void process_novel(const std::string&) override {}
};

}  // namespace

std::unique_ptr<runtime::WorkerDaemon> build_daemon() {
  config::configure_huggingface_process_environment();
  config::load_env_without_override(paths::backend_root() / ".env");
  paths::data_dir();
  // The worker writes no file: its records travel to the backend, which
  // writes and rotates the one log file.
  const BackendSettings settings = get_backend_settings();
  logging::setup_logging(logging::parse_log_level(std::optional<std::string_view>(settings.log_level)), "");
  // Story bible: the novels' has_bible and the planning prompts' bible block
  // come from the bible store.
  application::install_bible_lookup();
  application::install_planning_bible();
  // Reviewed AI calls: each process answers commits with its own handlers.
  application::invocation::register_builtin_continuation_handlers();
  // The worker reaches the same Variable Hub for its novel writes and AI calls.
  install_variable_hub();
  // AI call spans of the worker land in the same trace store.
  install_trace_store();
  // Story knowledge: the chapter routes' micro beats go to the knowledge service.
  application::install_knowledge_micro_beat_store();
  // Vector points follow a chapter delete (the store renumbers their chapters).
  application::install_vector_chapter_renumbering([] { return get_container()->get_vector_store(); });
  // The stream scanner of chapter prose flags the cliche table's phrases.
  application::audit::install_cliche_table();
  return std::make_unique<IdleDaemon>();
}

}  // namespace vellumor::interfaces
