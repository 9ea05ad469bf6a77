/*
 * Serves a novel's governance state, contract, storyline merge, budget preview and report review
 * over HTTP by calling the narrative governance service. Each handler takes what it needs from the
 * request and passes a lambda to governed, which checks the book, obtains the service, runs the
 * lambda and wraps its result as JSON. The schemas attached in build_governance_routes shape the
 * bodies beforehand, and the handlers rely on the defaults declared there. No state is kept
 * between requests apart from the schemas, which are built once.
 */
#include "interfaces/api/governance/governance_routes.h"

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/narrative_state_services.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "interfaces/api/evolution/story_state_novel_check.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;
using Governance = application::ports::NarrativeGovernanceService;

// Each field may be null and defaults to null, so a field left out looks the same to
// update_contract as one sent as null. The schema is a function-local static: it is built on the
// first call, and the returned reference stays valid afterwards.
const Schema& contract_payload() {
  static const Schema kTexts = list(string()).nullable().default_value(nullptr);
  static const Schema kText = string().nullable().default_value(nullptr);
  static const Schema kSchema =
      object("ContractPayload", {
                                    {"title_promise", kText},
                                    {"core_question", kText},
                                    {"theme_anchors", kTexts},
                                    {"forbidden_early_payoffs", kTexts},
                                    {"reveal_budget", dict().nullable().default_value(nullptr)},
                                });
  return kSchema;
}

// No field is required here: an empty object passes with empty lists, a null target and a null
// title. Whether such a merge makes sense is left to the service.
const Schema& merge_payload() {
  static const Schema kSchema = object(
      "MergeStorylinesPayload", {
                                    {"source_ids", list(string()).default_value(Json::array())},
                                    {"target_id", string().nullable().default_value(nullptr)},
                                    {"title", string().nullable().default_value(nullptr)},
                                    {"aliases", list(string()).default_value(Json::array())},
                                    {"promise_tags", list(string()).default_value(Json::array())},
                                });
  return kSchema;
}

const Schema& preview_payload() {
  static const Schema kSchema = object(
      "BudgetPreviewPayload", {{"chapter_number", integer().nullable().default_value(nullptr)}});
  return kSchema;
}

// Only report_id lacks a default. A body holding nothing but a report_id therefore means the
// action "accepted", and the schema lets other action texts through to the service.
const Schema& review_payload() {
  static const Schema kSchema =
      object("ReviewActionPayload", {
                                        {"report_id", string()},
                                        {"action", string().default_value("accepted")},
                                        {"patch", dict().nullable().default_value(nullptr)},
                                    });
  return kSchema;
}

// Runs one governance step for an existing book; its failure answers 500
// with `failure`, the reason in brackets and what to do.
http::Response governed(http::Request& request, const char* failure,
                        const std::function<Json(Governance&, const std::string&)>& step) {
  const std::string novel_id = request.path_text("novel_id");
  // Stands outside the try block, so the answer for an unknown book is not rewritten as a 500.
  require_story_state_novel(novel_id);
  try {
    auto service = providers::get_narrative_governance_service();
    // A null service is turned into an exception so that it leaves through the last handler below,
    // with the same wording as other failures.
    if (!service) throw std::runtime_error("叙事治理服务不可用");
    return http::Response::json(step(*service, novel_id));
  } catch (const http::HttpError&) {
    // Must come before the std::exception handler, so that a step which already chose its status
    // keeps it.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    // A missing entity also passes unchanged instead of becoming a 500.
    throw;
  } catch (const std::exception& error) {
    // With the failure text "合并故事线失败" and the reason "x", the client reads "合并故事线失败（x），请稍后重试".
    throw http::HttpError(
        500, std::string(failure) + "（" + vellumor::text::error_text(error) + "），请稍后重试");
  }
}

http::Response get_state(http::Request& request) {
  return governed(
      request, "读取叙事治理状态失败",
      [](Governance& service, const std::string& novel_id) { return service.get_state(novel_id); });
}

http::Response update_contract(http::Request& request) {
  // A null field keeps its value: only the given ones reach the update.
  Json payload = Json::object();
  // Only null is dropped. From a null core_question and an empty theme_anchors list, just the
  // empty list goes on to the service.
  for (const auto& [key, value] : request.json().items()) {
    if (!value.is_null()) payload[key] = value;
  }
  // The lambda may capture payload by reference because governed calls it before returning.
  return governed(request, "更新叙事治理契约失败",
                  [&](Governance& service, const std::string& novel_id) {
                    return service.update_contract(novel_id, payload).to_dict();
                  });
}

http::Response merge_storylines(http::Request& request) {
  const Json payload = request.json();
  return governed(request, "合并故事线失败", [&](Governance& service, const std::string& novel_id) {
    return service.merge_storylines(novel_id, payload).to_dict();
  });
}

http::Response preview_budget(http::Request& request) {
  const Json& chapter = request.json()["chapter_number"];
  // A null chapter becomes nullopt rather than 0, so the service can tell "no chapter given" from
  // a real number.
  const std::optional<int> number =
      chapter.is_number_integer() ? std::optional<int>(chapter.get<int>()) : std::nullopt;
  return governed(request, "预估叙事治理预算失败",
                  [&](Governance& service, const std::string& novel_id) {
                    return service.prepare_chapter(novel_id, number);
                  });
}

http::Response review_action(http::Request& request) {
  const Json payload = request.json();
  return governed(request, "执行审阅操作失败",
                  [&](Governance& service, const std::string& novel_id) {
                    return service.review_action(novel_id, payload);
                  });
}

}  // namespace

// The context is not read, since governed asks the provider for the service on each request. The
// novel_id in the group's prefix is what governed reads, so a route added here must keep that
// placeholder.
http::RouteGroup build_governance_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels/{novel_id}/governance");
  group.get("/state", get_state);
  group.post("/contract", update_contract).body(contract_payload());
  group.post("/storylines/merge", merge_storylines).body(merge_payload());
  group.post("/chapter-budget/preview", preview_budget).body(preview_payload());
  group.post("/review-action", review_action).body(review_payload());
  return group;
}

}  // namespace vellumor::interfaces
