/*
 * Scans text for the clichés and patterns typical of AI writing, lists the rules and prompt
 * categories behind this, and manages the allow-list of exceptions per scene type. Request bodies
 * pass through schemas that limit their size, after which the handlers call the shared auditor,
 * prompt registry and allow-list manager and shape the results as JSON. A rule posted to the
 * allow-list goes to the same manager that the scene list and the statistics read. The audit
 * history routes are added to the same group at the end.
 */
#include "interfaces/api/anti_ai/anti_ai_routes.h"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/audit/anti_ai_auditor.h"
#include "application/audit/audit_json.h"
#include "application/audit/cliche_table.h"
#include "application/chapter_craft/rules/allowlist.h"
#include "application/chapter_craft/rules/positive_framing.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;
namespace audit = application::audit;
namespace rules = application::chapter_craft::rules;

// One scan holds its request thread for the whole text: longer texts are
// refused rather than queued behind.
constexpr std::size_t kMaxScanChars = 200000;
// The protocol laws P1 to P5.
constexpr int kProtocolRules = 5;

// An empty text is accepted, and the chapter id may be left out, in which case the scan gets an
// empty one.
const Schema& scan_request() {
  static const Schema kSchema =
      object("ScanRequest", {{"content", string().max_length(kMaxScanChars)},
                             {"chapter_id", string().max_length(200).default_value("")}});
  return kSchema;
}

// The allow-list lives for the whole process and feeds every prompt of it:
// one request may not make it large or give it a density no prompt can use.
Schema short_texts() {
  // At most 100 entries of at most 100 characters each, so one list carries no more than 10,000
  // characters. A list left out becomes an empty array, which lets the handler loop over it
  // without a check.
  return list(string().max_length(100)).max_length(100).default_value(Json::array());
}

const Schema& allowlist_request() {
  static const Schema kSchema =
      object("AllowlistUpdateRequest",
             {{"scene_type", string().min_length(1).max_length(100).check(
                                 [](const Json& value) -> std::optional<std::string> {
                                   // min_length(1) refuses the empty text, and this check adds
                                   // text made up of blanks, tabs and line breaks alone. It
                                   // returns a message to refuse the value and nothing to accept
                                   // it. It does not trim: " duel " is kept with its spaces.
                                   if (value.get<std::string>().find_first_not_of(" \t\r\n") ==
                                       std::string::npos)
                                     return "scene_type 不能为空";
                                   return std::nullopt;
                                 })},
              {"allowed_categories", short_texts()},
              {"allowed_patterns", short_texts()},
              {"max_density_per_1000", number().ge(0.0).le(1000.0).default_value(1.0)},
              {"description", string().max_length(2000).default_value("")}});
  return kSchema;
}

// The list's texts, duplicates dropped, first occurrence kept.
std::vector<std::string> distinct_texts(const Json& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    // get_ref throws if an item is not a string, so the list must already have passed the schema.
    // It avoids copying the text before the set has decided whether it is new.
    const auto& value = item.get_ref<const std::string&>();
    if (seen.insert(value).second) out.push_back(value);
  }
  return out;
}

// The part of a rule's condition before its first "时", or "通用".
std::string rule_category(const std::string& condition) {
  // The position is in bytes, yet the cut falls between characters because the whole UTF-8
  // sequence of "时" is matched. For "对话时用短句" it is 6, two characters of three bytes, and the
  // category is "对话". A condition that starts with "时" gives an empty category.
  const std::size_t at = condition.find("时");
  return at == std::string::npos ? "通用" : condition.substr(0, at);
}

// Fills in a default for each member that is absent or of the wrong type, so one incomplete
// category does not break the whole list. A category with only the key "x" gets the name "x", sort
// order 99 and a prompt count of 0; a count stored as the text "3" also gives 0.
Json category_entry(const Json& category) {
  const auto text_or = [&](const char* key, const std::string& fallback) {
    const auto found = category.find(key);
    return found != category.end() && found->is_string() ? found->get<std::string>() : fallback;
  };
  const std::string key = text_or("key", "");
  const auto order = category.find("sort_order");
  const auto count = category.find("count");
  return Json{{"key", key},
              {"name", text_or("name", key)},
              {"icon", text_or("icon", "📝")},
              {"description", text_or("description", "")},
              {"color", text_or("color", "#6b7280")},
              {"sort_order",
               order != category.end() && order->is_number_integer() ? order->get<int>() : 99},
              {"prompt_count",
               count != category.end() && count->is_number_integer() ? count->get<int>() : 0}};
}

}  // namespace

http::RouteGroup build_anti_ai_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/anti-ai");

  group
      .post("/scan",
            [](http::Request& request) {
              const Json& body = request.json();
              // The id goes to the auditor along with the text, and the report comes back in one
              // piece. The answer is built from it at once, and nothing is stored by this handler.
              const auto report = audit::get_anti_ai_auditor().scan_chapter(
                  body["chapter_id"].get<std::string>(), body["content"].get<std::string>());
              const auto& metrics = report.metrics;
              return http::Response::json(
                  Json{{"total_hits", metrics.total_hits},
                       {"critical_hits", metrics.critical_hits},
                       {"warning_hits", metrics.warning_hits},
                       {"severity_score", metrics.severity_score},
                       {"overall_assessment", metrics.overall_assessment},
                       {"category_distribution", audit::counts_json(metrics.category_distribution)},
                       {"top_patterns", metrics.top_patterns},
                       {"recommendations", report.recommendations},
                       {"improvement_suggestions", report.improvement_suggestions},
                       {"hits", audit::hits_json(report.hits)}});
            })
      .body(scan_request());

  group.get("/categories", [](http::Request&) {
    Json out = Json::array();
    for (const auto& category : infrastructure::prompts::get_prompt_registry().get_categories()) {
      out.push_back(category_entry(category));
    }
    return http::Response::json(out);
  });

  group.get("/rules", [](http::Request&) {
    Json out = Json::array();
    for (const auto& rule : rules::positive_framing_map()) {
      // The name of a rule serves as its key and as the pattern to avoid, and every rule gets the
      // same severity. The category is derived from the wording of the condition, so changing that
      // wording can move a rule to another category.
      out.push_back(Json{{"key", rule.name},
                         {"anti_pattern", rule.name},
                         {"positive_action", rule.action},
                         {"category", rule_category(rule.condition)},
                         {"severity", "warning"}});
    }
    return http::Response::json(out);
  });

  group
      .post("/allowlist",
            [](http::Request& request) {
              const Json& body = request.json();
              rules::AllowlistRule rule;
              rule.scene_type = body["scene_type"].get<std::string>();
              // Duplicates are dropped before the rule is handed over, so the manager keeps each
              // text once, in the order it was sent.
              rule.allowed_categories = distinct_texts(body["allowed_categories"]);
              rule.allowed_patterns = distinct_texts(body["allowed_patterns"]);
              rule.max_density_per_1000 = body["max_density_per_1000"].get<double>();
              rule.description = body["description"].get<std::string>();
              rules::get_allowlist_manager().add_custom_rule(rule);
              return http::Response::json(Json{{"status", "ok"}, {"scene_type", rule.scene_type}});
            })
      .body(allowlist_request());

  group.get("/allowlist/scenes", [](http::Request&) {
    auto& manager = rules::get_allowlist_manager();
    Json out = Json::array();
    for (const auto& scene_type : manager.list_scene_types()) {
      // Each scene type is looked up again by name, since the first call gives just the names. The
      // rule is held by value while its fields are copied.
      const rules::AllowlistRule rule = manager.get_rule(scene_type);
      out.push_back(Json{{"scene_type", scene_type},
                         {"allowed_categories", rule.allowed_categories},
                         {"allowed_patterns", rule.allowed_patterns},
                         {"max_density_per_1000", rule.max_density_per_1000},
                         {"description", rule.description}});
    }
    return http::Response::json(out);
  });

  group.get("/stats", [](http::Request&) {
    auto& registry = infrastructure::prompts::get_prompt_registry();
    const Json categories = registry.get_categories();
    int anti_ai_prompts = 0;
    for (const auto& category : categories) {
      // Stays at 0 when the registry has no category with this key. Reading the count through
      // category_entry gives it the same fallback as in the category list, so both routes agree.
      if (category.value("key", "") == "anti-ai")
        anti_ai_prompts = category_entry(category)["prompt_count"].get<int>();
    }
    return http::Response::json(Json{
        {"total_prompts", registry.total_count()},
        {"anti_ai_prompts", anti_ai_prompts},
        {"categories_count", categories.size()},
        {"cliche_patterns", audit::ai_cliche_patterns_enhanced().size()},
        {"layers",
         Json{{"L1_positive_framing", rules::positive_framing_map().size()},
              {"L2_protocol_rules", kProtocolRules},
              {"L3_allowlist_scenes", rules::get_allowlist_manager().list_scene_types().size()},
              {"L4_state_vector", "active"},
              {"L5_context_quota", "active"},
              {"L6_token_guard", "active"},
              {"L7_audit", "active"}}}});
  });

  // The audit routes join this group and so share its prefix: the list of audits is reached under
  // /anti-ai/audits.
  add_anti_ai_audit_routes(group);
  return group;
}

}  // namespace vellumor::interfaces
