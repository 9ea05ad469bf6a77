/*
 * Serves the macro refactoring of a novel: scanning for breakpoints, proposing and applying
 * mutations, and running, reading and resolving diagnoses. Each handler first makes sure the novel
 * exists, then reads its parameters and calls one service from the providers. Most of them do this
 * inside guarded, which passes on answers that already have a meaning and hides the rest behind
 * one logged 500; proposals and apply have their own ladders, because each has a service error
 * whose text the caller should see.
 */
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/analysis/macro_diagnosis_service.h"
#include "application/analysis/macro_refactor_scanner.h"
#include "application/ports/analysis_services.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/analysis/analysis_route_support.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using PlainJson = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using namespace schema;

// The fixed text for unexpected failures. Each place that answers with it logs the real error
// first, so the log is where the cause is found.
constexpr char kInternalError[] = "宏观诊断未能完成，请稍后重试；如果反复出现，请查看日志";
constexpr char kResolved[] = "诊断结果已标记为已解决，不会再注入提示词";
constexpr char kResolveFailed[] = "标记失败，请检查诊断结果 ID";

auto& macro_refactor_routes_log() {
  static auto logger = logging::get_logger("interfaces.macro_refactor_routes");
  return logger;
}

// The trimmed, non-empty parts of a comma-separated text.
std::vector<std::string> comma_list(const std::optional<std::string>& text) {
  std::vector<std::string> items;
  if (!text) return items;
  std::size_t start = 0;
  // `<=` admits a start equal to the size, which substr accepts and answers with an empty text.
  // For "a, ,b" the pieces are "a", " " and "b", and the blank one is dropped, leaving two; for
  // "a," the last piece is empty and is dropped as well.
  while (start <= text->size()) {
    const std::size_t end = text->find(',', start);
    std::string item = text::strip(
        text->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!item.empty()) items.push_back(std::move(item));
    // Must come before the step to the next part: npos + 1 wraps to 0 and the scan would start
    // over without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

const Schema& proposal_request() {
  static const Schema kSchema =
      object("RefactorProposalRequest", {{"event_id", string()},
                                         {"author_intent", string()},
                                         {"current_event_summary", string()},
                                         {"current_tags", list(string())}});
  return kSchema;
}

// Only the outer shape is checked here: each mutation must be an object, and its members are left
// to the applier.
const Schema& apply_request() {
  static const Schema kSchema =
      object("ApplyMutationRequest", {{"event_id", string()},
                                      {"mutations", list(dict())},
                                      {"reason", string().nullable().optional()}});
  return kSchema;
}

// A novel that does not exist is the author's mistake, not a foreign-key
// failure of the store (nor a stored "failed" run).
void require_novel_or_500(const std::string& novel_id) {
  bool exists = false;
  try {
    exists = analysis_routes::novel_exists(novel_id);
  } catch (const std::exception& error) {
    VLOG_ERROR(macro_refactor_routes_log(), "Novel lookup failed: {}", error.what());
    throw http::HttpError(500, kInternalError);
  }
  // Stands outside the try, so the handler above can't turn the 404 into a 500; only a failed
  // lookup gets that answer.
  if (!exists) throw novel_not_found(novel_id);
}

template <typename Work>
http::Response guarded(const char* what, Work&& work) {
  // HttpError and EntityNotFoundError are rethrown before the general handler sees them, so a 404
  // raised inside `work` keeps its status and text. `what` appears only in the log.
  try {
    return work();
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(macro_refactor_routes_log(), "{}: {}", what, error.what());
    throw http::HttpError(500, kInternalError);
  }
}

http::Response breakpoints(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_or_500(novel_id);
  // The dereference relies on the route declaring "trait" without optional() or a default; if that
  // declaration is relaxed, this line needs a check for an absent value.
  const std::string trait = *request.query_text("trait");
  const auto tags_text = request.query_text("conflict_tags");
  return guarded("Error scanning breakpoints", [&] {
    std::optional<std::vector<std::string>> custom;
    // An absent or empty text leaves the built-in rules; a text of commas
    // and blanks is an empty custom list (which finds nothing).
    if (tags_text && !tags_text->empty()) custom = comma_list(tags_text);
    OrderedJson list = OrderedJson::array();
    for (const auto& breakpoint :
         providers::get_macro_refactor_scanner()->scan_breakpoints(novel_id, trait, custom)) {
      list.push_back(application::breakpoint_json(breakpoint));
    }
    return http::Response::json(list);
  });
}

http::Response proposals(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_or_500(novel_id);
  const PlainJson& body = request.json();
  // The proposal carries no novel id: the id from the path serves the existence check and the log
  // line, and the service works from the event and summary in the body.
  application::ports::RefactorProposalRequest proposal;
  proposal.event_id = body["event_id"].get<std::string>();
  proposal.author_intent = body["author_intent"].get<std::string>();
  proposal.current_event_summary = body["current_event_summary"].get<std::string>();
  proposal.current_tags = body["current_tags"].get<std::vector<std::string>>();
  try {
    OrderedJson answer =
        providers::get_macro_refactor_proposal_service()->generate_proposal(proposal);
    VLOG_INFO(macro_refactor_routes_log(),
              "Generated proposal for novel {}, event {}: {} mutations", novel_id,
              proposal.event_id,
              answer["suggested_mutations"].is_array() ? answer["suggested_mutations"].size() : 0);
    return http::Response::json(answer);
  } catch (const application::ports::MacroRefactorProposalError& error) {
    // The service's own error is answered as 502 with its text, while other failures get the fixed
    // 500. This handler must stay ahead of std::exception to be reached.
    throw http::HttpError(502, vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    VLOG_ERROR(macro_refactor_routes_log(), "Error generating proposal: {}", error.what());
    throw http::HttpError(500, kInternalError);
  }
}

http::Response apply(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_or_500(novel_id);
  const PlainJson& body = request.json();
  std::optional<std::string> reason;
  // An absent reason and a null one both leave it empty; is_string() keeps get from throwing on
  // the null that the schema allows.
  if (body.contains("reason") && body["reason"].is_string())
    reason = body["reason"].get<std::string>();
  try {
    const PlainJson answer = providers::get_mutation_applier()->apply_mutations(
        novel_id, body["event_id"].get<std::string>(),
        body["mutations"].get<std::vector<PlainJson>>(), reason);
    return http::Response::json(answer);
  } catch (const application::ports::EventNotFound& error) {
    // An unknown event is a mistake in the request body, so it is a 400 with the service's text,
    // not the 404 used for a missing novel.
    throw http::HttpError(400, vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    VLOG_ERROR(macro_refactor_routes_log(), "Error applying mutations: {}", error.what());
    throw http::HttpError(500, kInternalError);
  }
}

http::Response latest(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_or_500(novel_id);
  return guarded("Error reading the latest diagnosis", [&] {
    const auto row = providers::get_macro_diagnosis_service()->get_latest_result(novel_id);
    // A novel with no diagnosis yet answers JSON null with a normal status, so callers must expect
    // null as well as an object.
    return http::Response::json(row ? *row : PlainJson());
  });
}

http::Response history(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_or_500(novel_id);
  // The route's default of 10 means there is a value to dereference, and its range of 1 to 50
  // makes the cast to int lossless.
  const int limit = static_cast<int>(*request.query_int("limit"));
  return guarded("Error reading the diagnosis history", [&] {
    return http::Response::json(
        PlainJson(providers::get_macro_diagnosis_service()->list_results(novel_id, limit)));
  });
}

http::Response run(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_or_500(novel_id);
  // An absent, empty or blank text gives an empty list, which goes to the service as it is; "a, b"
  // gives two traits.
  const std::vector<std::string> traits = comma_list(request.query_text("traits"));
  return guarded("Error running the diagnosis", [&] {
    const auto result = providers::get_macro_diagnosis_service()->run_full_diagnosis(
        novel_id, "手动触发", traits, 0);
    return http::Response::json(application::macro_diagnosis_json(result));
  });
}

http::Response resolve(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_novel_or_500(novel_id);
  const std::string diagnosis_id = request.path_text("diagnosis_id");
  return guarded("Error resolving the diagnosis", [&] {
    // False becomes an EntityNotFoundError, which guarded lets through, so the caller reads
    // kResolveFailed and not the general failure text.
    const bool done =
        providers::get_macro_diagnosis_service()->mark_resolved(novel_id, diagnosis_id, "manual");
    // An id naming no run of this book is a failure, not a success answer
    // that says "false".
    if (!done) throw domain::EntityNotFoundError("MacroDiagnosis", diagnosis_id, kResolveFailed);
    return http::Response::json(OrderedJson{{"success", true}, {"message", kResolved}});
  });
}

}  // namespace

// Ties the handlers to their paths and query rules. The limits and required parameters declared
// here are what the handlers' unchecked dereferences and casts depend on. Only proposals and the
// diagnosis run are marked as long-running.
http::RouteGroup build_macro_refactor_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  group.get("/{novel_id}/macro-refactor/breakpoints", breakpoints)
      .query("trait", string())
      .query("conflict_tags", string().optional());
  group.post("/{novel_id}/macro-refactor/proposals", proposals)
      .body(proposal_request())
      .runs_long();
  group.post("/{novel_id}/macro-refactor/apply", apply).body(apply_request());
  group.get("/{novel_id}/macro-refactor/diagnosis/latest", latest);
  group.get("/{novel_id}/macro-refactor/diagnosis/history", history)
      .query("limit", integer().ge(1).le(50).default_value(10));
  group.post("/{novel_id}/macro-refactor/diagnosis/run", run)
      .query("traits", string().optional())
      .runs_long();
  group.post("/{novel_id}/macro-refactor/diagnosis/{diagnosis_id}/resolve", resolve);
  return group;
}

}  // namespace vellumor::interfaces
