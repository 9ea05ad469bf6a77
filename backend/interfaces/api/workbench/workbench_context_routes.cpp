#include "interfaces/api/workbench/workbench_context_routes.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/workbench/workbench_context_bundle.h"
#include "application/workbench/workbench_route_form.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/query/query_service.h"
#include "interfaces/container/providers/workbench_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

auto routes_log() {
  static auto instance = logging::get_logger("interfaces.api.workbench_context");
  return instance;
}

// A book the shared state does not hold is read through the bundle builder:
// the reads run on the task pool and the request waits at most the builder's
// limit. A found book is then loaded into the shared state, so its next read
// is served from memory.
nlohmann::ordered_json database_form(const std::shared_ptr<runtime::QueryService>& query, const std::string& novel_id) {
  auto sources = providers::get_workbench_bundle_sources();
  sources.triples = nullptr;  // the route's payload carries no triple statistics
  auto read = sources.database_step;
  sources.database_step = [read, query](const std::string& id) {
    auto slices = read(id);
    if (slices.novel_found) query->remember_workbench_sources(id);
    return slices;
  };
  nlohmann::ordered_json bundle;
  try {
    bundle = application::workbench::build_workbench_context_bundle(novel_id, sources);
  } catch (const std::exception& error) {
    VLOG_ERROR(routes_log(), "从数据库加载工作台上下文失败: {}, {}", novel_id, error.what());
    return application::workbench::workbench_route_failed_form(novel_id);
  }
  const std::string error = bundle.value("error", std::string());
  if (error == "novel_not_found") throw http::HttpError(404, "Novel not found");
  if (!error.empty()) return application::workbench::workbench_route_failed_form(novel_id);
  return application::workbench::workbench_route_database_form(bundle);
}

// Readers of one book that miss the shared state together share one
// database read: the first runs it, the others wait for its answer (the
// builder's limit bounds the wait). The page of a long book opened in several
// panels at once would otherwise read the whole book once per panel.
class DatabaseReads {
 public:
  nlohmann::ordered_json read(const std::shared_ptr<runtime::QueryService>& query, const std::string& novel_id) {
    std::shared_ptr<std::promise<nlohmann::ordered_json>> leader;
    std::shared_future<nlohmann::ordered_json> answer;
    {
      std::lock_guard lock(mu_);
      auto found = running_.find(novel_id);
      if (found != running_.end()) {
        answer = found->second;
      } else {
        leader = std::make_shared<std::promise<nlohmann::ordered_json>>();
        answer = leader->get_future().share();
        running_.emplace(novel_id, answer);
      }
    }
    if (leader) {
      try {
        leader->set_value(database_form(query, novel_id));
      } catch (...) {
        leader->set_exception(std::current_exception());
      }
      std::lock_guard lock(mu_);
      running_.erase(novel_id);
    }
    return answer.get();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_future<nlohmann::ordered_json>> running_;  // Guarded by mu_.
};

DatabaseReads& database_reads() {
  static DatabaseReads* reads = new DatabaseReads();
  return *reads;
}

http::Response workbench_context(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const auto query = runtime::get_query_service();
  if (!query->get_novel_status(novel_id)) throw http::HttpError(404, "Novel not found");
  if (auto shared = query->get_shared_workbench_context(novel_id)) return http::Response::json(*shared);
  return http::Response::json(database_reads().read(query, novel_id));
}

}  // namespace

http::RouteGroup build_workbench_context_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  group.get("/{novel_id}/workbench-context", workbench_context);
  return group;
}

}  // namespace vellumor::interfaces
