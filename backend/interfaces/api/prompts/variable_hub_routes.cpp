/*
 * Starts a backfill for one novel or for all of them, and reports which workflow slots use a given
 * prompt node. The backfill handler reads the optional novel id from the body and hands the work
 * to a service built for that one request. The bindings handler first resolves the path text to a
 * node, then scans the bindings of all workflows for that node's key. An unknown node is an error,
 * while a failing binding lookup still gets an answer.
 */
#include <exception>

#include "application/ai/variables/variable_hub_backfill.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "domain/variables/variable_hub_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/workflows/prompt_binding_store.h"
#include "interfaces/api/prompts/prompt_library_handlers.h"
#include "interfaces/app/variable_hub_installation.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

// The Variable Hub backfill trigger and the workflow bindings of one prompt
// node, beside the prompt library's other routes.
namespace vellumor::interfaces::prompt_library {

namespace {

namespace prompts = infrastructure::prompts;

// The logger is fetched on the first call and kept, so nothing depends on the order of static
// initialisation.
const std::shared_ptr<spdlog::logger>& variable_hub_routes_log() {
  static const auto kLogger = logging::get_logger("api.prompt_library");
  return kLogger;
}

}  // namespace

http::Response backfill_variable_hub(http::Request& request) {
  const OrderedJson& body = request.json();
  // A body that is not an object, or has no such member, gives null here and so leads to the full
  // backfill.
  const OrderedJson novel_id =
      body.is_object() && body.contains("novel_id") ? body["novel_id"] : OrderedJson();
  auto novels = providers::get_novel_repository();
  // The service is given a reference and raw pointers, so the repository and the sources must stay
  // alive in these locals until it has finished.
  const BackfillFactSources sources = backfill_fact_sources();
  application::VariableHubBackfillService service(process_variable_hub(), *novels,
                                                  sources.bible.get(), sources.worldbuilding.get());
  // Past this test the id is known to be a non-empty string, which the get_ref call below relies
  // on.
  if (!novel_id.is_string() || novel_id.get_ref<const std::string&>().empty()) {
    return http::Response::json(service.backfill_all().to_dict());
  }
  // A blank id names no novel; answered as bad input rather than a failure.
  if (text::is_blank(novel_id.get_ref<const std::string&>())) {
    throw http::RequestValidationError({schema::Issue{
        {"body", "novel_id"}, "书的编号不能为空，请选择一本书后再试", "value_error"}});
  }
  return http::Response::json(service.backfill_novel(novel_id.get<std::string>()).to_dict());
}

// The path text may be a node key or a node id. The registry is asked by key first; only when it
// has no match is the library seeded and searched by id.
http::Response get_node_bindings(http::Request& request) {
  const std::string key = request.path_text("node_key");
  auto node = prompts::get_prompt_registry().get_node(key);
  if (!node) {
    prompts::get_prompt_manager().ensure_seeded();
    node = prompts::get_prompt_manager().get_node(key, /*by_key=*/false);
  }
  if (!node) throw domain::EntityNotFoundError("Prompt node", key);

  OrderedJson bindings = OrderedJson::array();
  // If the store throws, the error is logged at debug level and the answer carries the bindings
  // gathered so far, possibly none.
  try {
    for (const auto& workflow : prompts::get_binding_store().list_workflows()) {
      for (const auto& binding : workflow.bindings) {
        // Compares with the resolved node's key, not the path text, which may have been an id.
        if (binding.node_key != node->node_key) continue;
        bindings.push_back(OrderedJson{{"id", binding.id},
                                       {"workflow_id", binding.workflow_id},
                                       {"workflow_name", workflow.name},
                                       {"node_key", binding.node_key},
                                       {"slot", binding.slot},
                                       {"priority", binding.priority},
                                       {"enabled", binding.enabled}});
      }
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(variable_hub_routes_log(), "绑定查询失败: {}", vellumor::text::error_text(error));
  }
  // Counted before the array is moved into the answer, since a moved-from array no longer has its
  // elements.
  const auto count = bindings.size();
  return http::Response::json(OrderedJson{{"node_key", node->node_key},
                                          {"node_name", node->name},
                                          {"bindings", std::move(bindings)},
                                          {"binding_count", count}});
}

}  // namespace vellumor::interfaces::prompt_library
