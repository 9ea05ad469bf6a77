/*
 * Describes the gateway node types, which steer a run rather than write text: circuit breaker,
 * review pause, condition and retry. Condition and retry wait for the input key, while the other
 * two run under the always rule.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> gateway_node_types() {
  using domain::NodeCategory;
  // The review row spells out the default rule and mode only because the icon is the last
  // parameter. Defaults such as max_errors 3 and max_attempts 2 are port values; max_attempts is
  // separate from the metadata's default_max_retries, which catalogue_entry sets to 1.
  return {
      catalogue_entry({"gw_circuit", "CircuitNode", "熔断保护", NodeCategory::kGateway, "#ef4444", "circuit-breaker", 5,
                       false, false, {"val_narrative"}, {}, "CircuitBreaker 熔断保护网关"},
                      {"error_count:score=0", "max_errors:score=3"}, {"breaker_status:text"}),
      catalogue_entry({"gw_review", "ReviewNode", "⏸️ 审阅网关", NodeCategory::kGateway, "#f59e0b", "review-gateway",
                       10, true, false, {}, {}, "PAUSED_FOR_REVIEW 审阅网关"},
                      {"content:text", "metrics:json"}, {"approved:boolean"}, InputRule::always(),
                      domain::PromptMode::kLibraryFirst, "⏸️"),
      catalogue_entry({"gw_condition", "ConditionNode", "条件路由", NodeCategory::kGateway, "#3b82f6",
                       "condition-gateway", 5, false, true, {}, {}, "条件路由网关"},
                      {"input:json!"}, {"output_true:json", "output_false:json"}, InputRule::present("input")),
      catalogue_entry({"gw_retry", "RetryNode", "重写网关", NodeCategory::kGateway, "#8b5cf6", "retry-gateway", 10,
                       false, true, {"exec_writer"}, {"content"}, "文风检查失败时触发重写的重试网关"},
                      {"input:json!", "max_attempts:score=2"}, {"output:json", "attempts_used:score"},
                      InputRule::present("input")),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
