/*
 * Turns a resource's kind and its metrics into text and ordered JSON, the form in which the
 * manager's health and metrics answers carry them.
 */
#include "infrastructure/runtime/resources/managed_resource.h"

namespace vellumor::runtime {

std::string_view to_text(ResourceType type) {
  switch (type) {
    case ResourceType::kThreadPool:
      return "thread_pool";
    case ResourceType::kConnection:
      return "connection";
    case ResourceType::kCache:
      return "cache";
    case ResourceType::kQueue:
      return "queue";
    case ResourceType::kSharedState:
      return "shared_state";
    case ResourceType::kStopSignal:
      return "stop_signal";
  }
  // Reached only when `type` holds a value outside the enumerators, for instance one made by a
  // cast; each named kind has returned above.
  return "thread_pool";
}

nlohmann::ordered_json ResourceMetrics::to_json() const {
  return {{"resource_type", to_text(resource_type)},
          {"resource_id", resource_id},
          {"created_at", created_at},
          {"last_used_at", last_used_at},
          {"usage_count", usage_count},
          {"size_bytes", size_bytes},
          {"is_active", is_active}};
}

}  // namespace vellumor::runtime
