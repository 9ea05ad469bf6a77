/*
 * Turns the steps of a graph run into node events and, for starts and results, into fields of the
 * novel's shared record. Each callback fills one event and passes it to publish, which prefers the
 * aggregator. The record is written separately through the publisher, so the two outputs do not
 * depend on each other. Each of the three collaborators may be null, and the matching output is
 * then skipped.
 */
#include "application/chapter_craft/dag/runtime/ipc_adapter.h"

#include "application/chapter_craft/dag/runtime/node_event_aggregator.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/publisher/state_publisher.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

const auto& ipc_log() {
  static const auto log = logging::get_logger("application.engine.dag.runtime.ipc");
  return log;
}

// Gives Python's type names. Signed and unsigned integers both become "int", and null falls to the
// default.
std::string ipc_type_name(const WorkflowJson& value) {
  switch (value.type()) {
    case WorkflowJson::value_t::string:
      return "str";
    case WorkflowJson::value_t::boolean:
      return "bool";
    case WorkflowJson::value_t::number_integer:
    case WorkflowJson::value_t::number_unsigned:
      return "int";
    case WorkflowJson::value_t::number_float:
      return "float";
    case WorkflowJson::value_t::array:
      return "list";
    case WorkflowJson::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

}  // namespace

IPCAdapter::IPCAdapter(std::shared_ptr<runtime::StreamingBus> bus,
                       std::shared_ptr<runtime::StatePublisher> publisher,
                       std::shared_ptr<NodeEventAggregator> aggregator)
    : bus_(std::move(bus)), publisher_(std::move(publisher)), aggregator_(std::move(aggregator)) {}

// With an aggregator the event ends there and the bus is not considered. With neither, it is
// dropped without a log line.
void IPCAdapter::publish(domain::NodeEvent event) {
  if (aggregator_) {
    aggregator_->push(std::move(event));
    return;
  }
  if (bus_) {
    // The bus carries no node events yet; the canvas reads the projection of
    // the shared record instead.
    VLOG_DEBUG(ipc_log(), "节点事件无总线通道，已丢弃: novel={} type={} node={}", event.novel_id,
               event.type, event.node_id);
  }
}

// The record is updated before the event is sent. A failed update is only logged, so the event
// still goes out and the node is not stopped by it.
void IPCAdapter::on_node_start(const std::string& novel_id, const std::string& node_id,
                               const std::string& node_type) {
  if (publisher_) {
    try {
      publisher_->merge_loose_fields(novel_id,
                                     runtime::Json{{"current_node", node_id},
                                                   {"writing_substep", node_id},
                                                   {"writing_substep_label", "执行 " + node_type}});
    } catch (const std::exception& failure) {
      VLOG_WARN(ipc_log(), "IPC 更新共享内存失败: {}", text::error_text(failure));
    }
  }
  auto event = domain::NodeEvent::make("node_status_change", novel_id);
  event.node_id = node_id;
  event.status = domain::NodeStatus::kRunning;
  publish(std::move(event));
}

// Here the event goes first and the record second, the reverse of on_node_start, so a failed write
// cannot hold back the result.
void IPCAdapter::on_node_complete(const std::string& novel_id, const std::string& node_id,
                                  const domain::NodeResult& result) {
  auto event = domain::NodeEvent::make("node_output", novel_id);
  event.node_id = node_id;
  event.status = result.status;
  event.outputs = result.outputs;
  event.duration_ms = result.duration_ms;
  for (const auto& [name, value] : result.metrics) event.metrics[name] = value;
  publish(std::move(event));
  if (publisher_ && !result.metrics.empty()) {
    try {
      runtime::Json fields = runtime::Json::object();
      // Metric names become field names of the record directly, beside current_node and the others
      // written here, so a metric should not reuse one of those names.
      for (const auto& [name, value] : result.metrics) fields[name] = value;
      publisher_->merge_loose_fields(novel_id, fields);
    } catch (const std::exception& failure) {
      VLOG_WARN(ipc_log(), "IPC 写入共享内存失败: {}", text::error_text(failure));
    }
  }
}

// Sends only the event; the shared record is left as it was.
void IPCAdapter::on_node_error(const std::string& novel_id, const std::string& node_id,
                               const std::string& error) {
  auto event = domain::NodeEvent::make("node_status_change", novel_id);
  event.node_id = node_id;
  event.status = domain::NodeStatus::kError;
  event.error = error;
  publish(std::move(event));
}

// Reports the type and size of what passed along the edge, not the value itself. An absent or
// empty value still gives an event, with type and size left unset.
void IPCAdapter::on_edge_flow(const std::string& novel_id, const std::string& source,
                              const std::string& target, const std::string& port,
                              const std::optional<WorkflowJson>& value) {
  auto event = domain::NodeEvent::make("edge_data_flow", novel_id);
  event.source_node = source;
  event.target_node = target;
  event.port = port;
  // The optional is tested first because the other conditions read through it. Zero and false
  // count as present.
  const bool present = value && !value->is_null() &&
                       !(value->is_string() && value->get<std::string>().empty()) &&
                       !((value->is_array() || value->is_object()) && value->empty());
  if (present) {
    event.data_type = ipc_type_name(*value);
    // Sizes are bytes. Text is measured bare, without JSON quotes, so two Chinese characters give
    // 6; other values are measured as compact JSON, so [1,2] gives 5.
    event.data_size = static_cast<long long>(
        (value->is_string() ? value->get<std::string>() : value->dump()).size());
  }
  publish(std::move(event));
}

void IPCAdapter::on_node_bypassed(const std::string& novel_id, const std::string& node_id) {
  auto event = domain::NodeEvent::make("node_status_change", novel_id);
  event.node_id = node_id;
  event.status = domain::NodeStatus::kBypassed;
  publish(std::move(event));
}

}  // namespace vellumor::application::chapter_craft::dag
