#include "interfaces/api/workbench/workbench_context_routes.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/query/query_service.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

// Readers of one book that miss the shared state together share one
// database read: the first runs it, the others wait for its answer. A long
// book opened in several panels at once would otherwise be read once per
// panel.
class DatabaseReads {
 public:
  runtime::Json read(const std::shared_ptr<runtime::QueryService>& query,
                     const std::string& novel_id) {
    std::shared_ptr<std::promise<runtime::Json>> leader;
    std::shared_future<runtime::Json> answer;
    {
      std::lock_guard lock(mu_);
      auto found = running_.find(novel_id);
      if (found != running_.end()) {
        answer = found->second;
      } else {
        leader = std::make_shared<std::promise<runtime::Json>>();
        answer = leader->get_future().share();
        running_.emplace(novel_id, answer);
      }
    }
    if (leader) {
      try {
        leader->set_value(query->get_workbench_context(novel_id));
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
  std::map<std::string, std::shared_future<runtime::Json>> running_;  // Guarded by mu_.
};

DatabaseReads& database_reads() {
  static DatabaseReads* reads = new DatabaseReads();
  return *reads;
}

http::Response workbench_context(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const auto query = runtime::get_query_service();
  if (!query->get_novel_status(novel_id)) throw novel_not_found(novel_id);
  if (auto shared = query->get_shared_workbench_context(novel_id))
    return http::Response::json(*shared);
  return http::Response::json(database_reads().read(query, novel_id));
}

}  // namespace

http::RouteGroup build_workbench_context_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  group.get("/{novel_id}/workbench-context", workbench_context);
  return group;
}

}  // namespace vellumor::interfaces
