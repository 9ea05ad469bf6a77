/*
 * Turns a model's main-plot answer into exactly three complete option records and picks single
 * options out of an answer that is still streaming in. For a finished answer, the continuation
 * handler gathers the book's context, takes the bound output value or else the raw text, and
 * passes it on to be normalised, completed from the fusion axis and target length, counted and cut
 * to three. Normalising must come before completing, because the completion step reads the keys
 * and text values that the records are given there. The two stream extractors stand apart: they
 * return objects as parsed, without defaults or completion.
 */
#include "application/planning/setup/main_plot_options.h"

#include <cmath>
#include <string>
#include <vector>

#include "application/ai/invocation/output_bindings.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "application/planning/setup/setup_stage_contracts.h"
#include "application/planning/setup/setup_values.h"
#include "common/json/json_numbers.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/llm_json/json_string_scan.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application::planning::setup {
namespace {

// The logger is created on the first call, so nothing is looked up during static initialisation.
auto& main_plot_options_log() {
  static auto logger = logging::get_logger("application.planning.setup.main_plot");
  return logger;
}

// The model's value as text cut to `limit` code points; "" when missing
// (absent, null, false, zero or empty).
std::string field(const OrderedJson& item, const char* key, std::size_t limit = 0) {
  const auto found = item.find(key);
  if (found == item.end() || !text::is_truthy(*found)) return "";
  const std::string value = text::str(*found);
  // A limit of 0 means uncut. The text is not stripped, so a value of blanks alone survives here
  // and is caught later by `blank`.
  return limit == 0 ? value : text::head(value, limit);
}

// The second key is read only when the first yields no text, so a model that fills both has the
// second ignored. Both share the same limit.
std::string field_or(const OrderedJson& item, const char* key, const char* second,
                     std::size_t limit) {
  std::string value = field(item, key, limit);
  return value.empty() ? field(item, second, limit) : value;
}

// Accepts a number or a text holding one. Zero, negatives and other JSON types all give 0, so
// callers can treat 0 as "no usable value".
int non_negative_whole(const OrderedJson& value) {
  std::optional<int> number;
  if (value.is_number()) {
    number = json_numbers::whole_number(value);
  } else if (value.is_string()) {
    number = json_numbers::parse_whole_number(value.get<std::string>());
  }
  return number && *number > 0 ? *number : 0;
}

// `place` counts from 1 in the model's own list, skipped entries included: if the first entry is
// not an object, the second still gets the default id "subline_2". Fields are written in a fixed
// order, which the ordered JSON keeps on output.
OrderedJson subline_record(const OrderedJson& item, std::size_t place) {
  OrderedJson record = OrderedJson::object();
  std::string id = field(item, "id", 80);
  record["id"] = id.empty() ? "subline_" + std::to_string(place) : id;
  std::string name = field_or(item, "name", "title", 160);
  record["name"] = name.empty() ? "支线 " + std::to_string(place) : name;
  const std::string role = text::to_lower(text::strip(field(item, "role")));
  // Case and outer blanks are ignored, so " Dark " counts as "dark". Whatever else the model
  // writes, including nothing, becomes "sub", which leaves two possible roles.
  record["role"] = role == "dark" ? "dark" : "sub";
  record["purpose"] = field(item, "purpose", 800);
  record["description"] = field(item, "description", 1200);
  // The model's merge chapter when it gave one, else its target chapter.
  int merge = 0;
  // A truthy merge_chapter settles the matter even when it is unusable: -3 gives 0 and
  // target_chapter is not consulted. A merge_chapter of 0 or null is not truthy and lets
  // target_chapter decide.
  if (const auto found = item.find("merge_chapter");
      found != item.end() && text::is_truthy(*found)) {
    merge = non_negative_whole(*found);
  } else if (const auto target = item.find("target_chapter"); target != item.end()) {
    merge = non_negative_whole(*target);
  }
  record["merge_chapter"] = merge;
  record["guard"] = field_or(item, "guard", "forbidden_drift", 800);
  return record;
}

// `index` counts from 0 in the raw list and must stay small, since the default id adds it to the
// letter 'a'. The caller stops at five entries, so the ids run from option_a to option_e; index 2
// gives "option_c" and the title "主线方案 3".
OrderedJson option_record(const OrderedJson& item, std::size_t index) {
  OrderedJson record = OrderedJson::object();
  const std::string id = field(item, "id");
  record["id"] = id.empty() ? std::string("option_") + static_cast<char>('a' + index) : id;
  record["type"] = field(item, "type", 120);
  const std::string title = field(item, "title", 200);
  record["title"] = title.empty() ? "主线方案 " + std::to_string(index + 1) : title;
  record["logline"] = field(item, "logline", 2000);
  record["core_conflict"] = field(item, "core_conflict", 2000);
  record["starting_hook"] = field(item, "starting_hook", 2000);
  record["main_axis"] = field_or(item, "main_axis", "axis", 2000);
  record["opening_pressure"] = field(item, "opening_pressure", 1200);
  record["forbidden_drift"] = field(item, "forbidden_drift", 1200);
  record["sublines"] = OrderedJson::array();
  const OrderedJson* sublines = nullptr;
  // The first truthy key wins. An empty "sublines" list therefore falls through to
  // "supporting_storylines", while a text under "sublines" is chosen, fails the array test below
  // and leaves the list empty for the completion step to fill.
  for (const char* key : {"sublines", "supporting_storylines"}) {
    const auto found = item.find(key);
    if (found != item.end() && text::is_truthy(*found)) {
      sublines = &*found;
      break;
    }
  }
  if (sublines && sublines->is_array()) {
    // The limit of four applies to raw entries, so a non-object among the first four uses up a
    // place and the fifth is not taken instead.
    for (std::size_t i = 0; i < sublines->size() && i < 4; ++i) {
      if ((*sublines)[i].is_object())
        record["sublines"].push_back(subline_record((*sublines)[i], i + 1));
    }
  }
  return record;
}

// Differs from `field` in what counts as missing: only an absent key or null gives "". False or
// zero is turned into text, and outer blanks are removed.
std::string trimmed(const OrderedJson& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return "";
  return text::strip(text::str(*found));
}

// Anything but an array gives an empty list. Null and blank entries are dropped, so callers can
// join the result without producing empty items between separators.
std::vector<std::string> trimmed_list(const OrderedJson& map, const char* key) {
  std::vector<std::string> items;
  const auto found = map.find(key);
  if (found == map.end() || !found->is_array()) return items;
  for (const auto& item : *found) {
    std::string value = item.is_null() ? "" : text::strip(text::str(item));
    if (!value.empty()) items.push_back(std::move(value));
  }
  return items;
}

// The book's target length; a value that reads as no positive whole number
// counts as the default 100 (as every other reader of the target does).
int target_of(const OrderedJson& ctx) {
  const auto found = ctx.find("target_chapters");
  if (found == ctx.end()) return 100;
  const int number = non_negative_whole(*found);
  return number > 0 ? number : 100;
}

// The angle of an option, chosen by its place in the list and not by its content: first, second,
// and then one kind shared by the rest.
enum class Kind { kSurvival, kConspiracy, kAnomaly };

// Builds the single subline given to an option that has none. The kind picks the wording and which
// axis texts may serve as description; without an axis, one generic subline is used for each kind.
OrderedJson completed_subline(Kind kind, bool has_axis, int n, const std::string& promise,
                              const std::string& conflict, const std::string& false_mystery,
                              const std::string& true_mystery) {
  // The merge chapter is a share of the book's length, rounded down but not below a minimum. With
  // scaled(5, 0.25), 100 chapters give 25, while 12 chapters give 3 and are raised to 5.
  const auto scaled = [n](int floor_value, double share) {
    return std::max(floor_value, static_cast<int>(std::floor(static_cast<double>(n) * share)));
  };
  // Returns the first non-empty text in the order given, or "" when all are empty. The order is
  // the preference: the conspiracy kind, for instance, asks for the true mystery before the
  // conflict and the promise.
  const auto first = [](std::initializer_list<const std::string*> texts) {
    for (const auto* value : texts) {
      if (!value->empty()) return *value;
    }
    return std::string();
  };
  OrderedJson subline = OrderedJson::object();
  // Writes the same seven keys in the same order as `subline_record`, so readers need not tell a
  // completed subline from one the model supplied. A new key has to be added in both places.
  const auto fill = [&](const char* id, const char* name, const char* role, const char* purpose,
                        const std::string& description, int merge, const char* guard) {
    subline["id"] = id;
    subline["name"] = name;
    subline["role"] = role;
    subline["purpose"] = purpose;
    subline["description"] = description;
    subline["merge_chapter"] = merge;
    subline["guard"] = guard;
  };
  if (!has_axis) {
    fill("subline_cost_chain", "代价回收线", "sub",
         "让主角每次推进主线都付出可见代价，并在中段汇流回核心冲突。",
         "围绕证据、关系、资源或身份风险展开，服务主线而不另开新书。", scaled(5, 0.25),
         "不能连续抢走主线目标。");
  } else if (kind == Kind::kSurvival) {
    fill("subline_evidence_cost", "证据与代价线", "sub",
         "持续把主角的现实行动转化为证据、代价、通缉、关系裂痕或资源损失。",
         first({&promise, &conflict}), scaled(6, 0.22),
         "不能变成单纯跑图、打怪或收集设定。支线每次推进都要回到主轴锁。");
  } else if (kind == Kind::kConspiracy) {
    fill("subline_black_box_chain", "黑箱证据链", "sub",
         "把高层信息差、伪证和被抹除记录收束成可验证证据链。",
         first({&true_mystery, &conflict, &promise}), scaled(8, 0.3),
         "不能让主角长期只替强势阵营执行任务，调查必须反向咬住主轴。");
  } else {
    fill("subline_false_mystery", "表层谜团误导线", "dark",
         "把异常、误判或错误答案作为误导，反衬并保护真正第一主线的后续反转。",
         first({&false_mystery, &promise, &conflict}), scaled(8, 0.26),
         "表层谜团不能成为第一主线或最终解释，必须回流到主轴锁。");
  }
  return subline;
}

// Stricter than a truth test, because a text made only of whitespace is truthy and would otherwise
// keep a field from being completed.
bool blank(const OrderedJson& option, const char* key) {
  const auto found = option.find(key);
  return found == option.end() || !text::is_truthy(*found) ||
         (found->is_string() && text::is_blank(found->get<std::string>()));
}

}  // namespace

// Entries keep their raw position for default names: a number followed by two empty objects gives
// option_b and option_c. The result can hold fewer than three records, or none if the input is not
// an array; the count is checked by the caller.
OrderedJson normalize_option_list(const OrderedJson& raw_options) {
  OrderedJson options = OrderedJson::array();
  if (!raw_options.is_array()) return options;
  for (std::size_t i = 0; i < raw_options.size() && i < 5; ++i) {
    if (raw_options[i].is_object()) options.push_back(option_record(raw_options[i], i));
  }
  return options;
}

// Fills only blank fields, so text from the model is kept. Options should come from
// `normalize_option_list`: the `value` calls below have a text default and throw if the key holds
// another type.
void complete_option_architecture(OrderedJson& options, const OrderedJson& ctx) {
  const int n = target_of(ctx);
  // The key is tested before it is read, because `operator[]` on a const JSON object must not be
  // used with an absent key. An axis of another type counts as empty, which leads to the generic
  // wordings below.
  const OrderedJson axis = ctx.contains("fusion_axis") && ctx["fusion_axis"].is_object()
                               ? ctx["fusion_axis"]
                               : OrderedJson::object();
  const std::string promise = trimmed(axis, "core_promise");
  const std::string conflict = trimmed(axis, "central_conflict");
  const std::string false_mystery = trimmed(axis, "false_mystery");
  const std::string true_mystery = trimmed(axis, "true_mystery");
  const std::vector<std::string> competitors = trimmed_list(axis, "forbidden_mainline_competitors");
  const std::vector<std::string> taboos = trimmed_list(axis, "taboos");
  for (std::size_t k = 0; k < options.size(); ++k) {
    OrderedJson& option = options[k];
    // `k` is the place after non-objects were skipped, unlike the index behind the default ids. An
    // option named option_b can therefore stand first and be completed as the survival kind.
    const Kind kind = k == 0 ? Kind::kSurvival : k == 1 ? Kind::kConspiracy : Kind::kAnomaly;
    const char* kind_title = kind == Kind::kSurvival     ? "生存求证线"
                             : kind == Kind::kConspiracy ? "黑箱揭露线"
                                                         : "规则变数线";
    // A promise or a conflict is enough to tie the main axis to the book, and each is added only
    // if present. With neither, the option's own core conflict, then its logline, then a fixed
    // phrase fills the sentence.
    if (blank(option, "main_axis")) {
      if (!promise.empty() || !conflict.empty()) {
        std::vector<std::string> parts = {std::string(kind_title) + "必须服务融合题材主轴锁。"};
        if (!promise.empty()) parts.push_back("核心承诺：" + promise);
        if (!conflict.empty()) parts.push_back("中心冲突：" + conflict);
        option["main_axis"] = text::join(parts, " ");
      } else {
        std::string focus = option.value("core_conflict", "");
        if (focus.empty()) focus = option.value("logline", "");
        if (focus.empty()) focus = "核心冲突";
        option["main_axis"] = "第一主线围绕「" + focus + "」持续推进，所有支线都必须回到这个承诺。";
      }
    }
    // The opening hook is reused when there is one, cut to 500 characters so that a hook of up to
    // 2000 does not swamp the instruction before it.
    if (blank(option, "opening_pressure")) {
      const std::string hook = text::strip(option.value("starting_hook", ""));
      option["opening_pressure"] =
          hook.empty()
              ? std::string(
                    "前三章必须出现外部压力、限时损失或不可回避的现实行动，不能只解释设定。")
              : "前三章必须把开篇钩子外化为现实压力、限时风险、外部追捕、资源损失或关系代价：" +
                    text::head(hook, 500);
    }
    // Up to three rules are joined in a fixed order: all competitors, the first two taboos, then
    // the pair of mysteries. The generic sentence is used only when none of them applies.
    if (blank(option, "forbidden_drift")) {
      std::vector<std::string> rules;
      if (!competitors.empty())
        rules.push_back("不得抬成第一主线：" + text::join(competitors, "；"));
      if (!taboos.empty()) {
        // Taking the smaller of 2 and the list's size keeps the end iterator in range when there
        // is a single taboo.
        std::vector<std::string> first_two(
            taboos.begin(), taboos.begin() + std::min<std::size_t>(2, taboos.size()));
        rules.push_back("融合禁忌：" + text::join(first_two, "；"));
      }
      // Both mysteries are needed, because the sentence says that the false one must lead back to
      // the true one.
      if (!false_mystery.empty() && !true_mystery.empty()) {
        rules.push_back("表层谜团「" + false_mystery + "」只能误导或铺证，必须回收至真实谜团「" +
                        true_mystery + "」。");
      }
      option["forbidden_drift"] =
          rules.empty() ? std::string("不得让新谜团、新支线或回忆说明连续抢走主角的现实行动目标。")
                        : text::join(rules, " ");
    }
    if (!option.contains("sublines") || !option["sublines"].is_array() ||
        option["sublines"].empty()) {
      // The central conflict alone does not count as an axis here, although it is enough for the
      // main axis above. With only a conflict, the option gets the generic cost subline whatever
      // its kind.
      const bool has_axis = !promise.empty() || !false_mystery.empty() || !true_mystery.empty();
      option["sublines"] = OrderedJson::array(
          {completed_subline(kind, has_axis, n, promise, conflict, false_mystery, true_mystery)});
    }
  }
}

// Accepts either the wrapping object or the bare list, and points into the input instead of
// copying it. Raw entries four and five serve as spares: if the second of five is not an object,
// four records remain and the first three are kept, with default ids option_a, option_c and
// option_d.
OrderedJson normalize_main_plot_options_data(const OrderedJson& raw_data, const OrderedJson& ctx) {
  const OrderedJson* list = &raw_data;
  if (raw_data.is_object()) {
    const auto found = raw_data.find("plot_options");
    if (found == raw_data.end()) throw MainPlotSuggestionContractError(kOptionsNotAList);
    list = &*found;
  }
  if (!list->is_array()) throw MainPlotSuggestionContractError(kOptionsNotAList);
  OrderedJson options = normalize_option_list(*list);
  complete_option_architecture(options, ctx);
  if (options.size() < 3) throw MainPlotSuggestionContractError(kTooFewOptions);
  // Relies on the size check just above: `begin() + 3` is valid only with at least three options.
  options.erase(options.begin() + 3, options.end());
  return options;
}

// Contract errors from the inner call are caught here too, so a list that is too short is also
// reported as kOptionsUnparsable. The precise reason survives only in the warning, which is why it
// is logged before the rethrow.
OrderedJson normalize_main_plot_options(const std::string& raw, const OrderedJson& ctx) {
  try {
    const auto parsed = llm_json::parse_llm_json_to_dict(raw);
    if (!parsed.value) {
      throw vellumor::text::RuntimeError(parsed.errors.empty() ? "parse failed"
                                                               : parsed.errors.front());
    }
    const auto found = parsed.value->find("plot_options");
    if (found == parsed.value->end() || !found->is_array())
      throw vellumor::text::RuntimeError("plot_options must be a list");
    return normalize_main_plot_options_data(*found, ctx);
  } catch (const std::exception& error) {
    VLOG_WARN(main_plot_options_log(), "Main plot suggestion parse failed: {}", error.what());
    throw MainPlotSuggestionContractError(kOptionsUnparsable);
  }
}

domain::JsonMap setup_main_plot_options_handler(const invocation::ContinuationContext& context) {
  const domain::InvocationSession& session = context.session;
  const OrderedJson setup_context = session_setup_context(session);
  const OrderedJson aliases = session_input_aliases(session);
  // An input alias wins over the setup context, and the context keys are tried in the order given.
  // The fallback applies only when no key is present; a key holding null is returned as null.
  const auto pick = [&](const char* alias, std::initializer_list<const char*> context_keys,
                        OrderedJson fallback) -> OrderedJson {
    if (aliases.contains(alias)) return aliases[alias];
    for (const char* key : context_keys) {
      if (setup_context.contains(key)) return setup_context[key];
    }
    return fallback;
  };
  OrderedJson ctx = OrderedJson::object();
  ctx["target_chapters"] = pick("novel.target_chapters", {"target_chapters"}, 100);
  ctx["fusion_axis"] =
      setup_context.contains("fusion_axis") ? setup_context["fusion_axis"] : OrderedJson::object();
  ctx["fusion_contract"] = pick("plot.fusion_contract", {"fusion_contract"}, "");
  // No context keys are listed, so the protagonist comes from the alias or is an empty object.
  ctx["protagonist"] = pick("characters.protagonist", {}, OrderedJson::object());
  ctx["characters"] =
      pick("characters.list", {"characters", "other_characters"}, OrderedJson::array());
  ctx["locations"] = pick("locations.list", {"locations"}, OrderedJson::array());

  const std::string& accepted = context.decision.accepted_content;
  OrderedJson options;
  const auto parsed = llm_json::parse_llm_json_to_any(accepted);
  std::optional<OrderedJson> bound;
  // Two routes with different errors: a bound value goes straight to the data step, whose contract
  // errors keep their own message, while an answer that does not parse or bind is read again as
  // raw text, where every failure gets the one general message.
  if (parsed.value) bound = bound_output_value(session, *parsed.value, "plot.main_options");
  if (bound) {
    options = normalize_main_plot_options_data(*bound, ctx);
  } else {
    options = normalize_main_plot_options(accepted, ctx);
  }
  OrderedJson result = OrderedJson::object();
  result["novel_id"] = session_novel_id(session);
  result["plot_options"] = options;
  result["plot_options_json"] = json_text::dump(options);
  result["session_id"] = session.id;
  // Replaces the nulls that `pick` may let through, so the result carries an empty value of the
  // expected type. Other values pass unchanged.
  const auto or_empty = [](const OrderedJson& value, OrderedJson empty) {
    return value.is_null() ? empty : value;
  };
  result["protagonist"] = or_empty(ctx["protagonist"], OrderedJson::object());
  result["characters"] = or_empty(ctx["characters"], OrderedJson::array());
  result["locations"] = or_empty(ctx["locations"], OrderedJson::array());
  result["fusion_contract"] = or_empty(ctx["fusion_contract"], "");
  return domain::JsonMap(result);
}

void register_setup_main_plot_continuation() {
  invocation::register_continuation_handler(kMainPlotContinuation, setup_main_plot_options_handler);
}

// Stateless form of the extraction: the returned buffer starts again with the key and an open
// bracket, so it can be passed straight back in. From `{"plot_options": [{"id":"a"}, {"id"` it
// takes the first object and returns `{"plot_options": [{"id"`.
std::optional<std::pair<OrderedJson, std::string>> try_extract_next_plot_option(
    std::string_view buffer) {
  static constexpr std::string_view kKey = "\"plot_options\"";
  std::size_t key = buffer.find(kKey);
  std::size_t open = std::string_view::npos;
  while (key != std::string_view::npos) {
    std::size_t at = key + kKey.size();
    const auto skip_blanks = [&] {
      while (at < buffer.size() &&
             (buffer[at] == ' ' || buffer[at] == '\n' || buffer[at] == '\r' || buffer[at] == '\t'))
        ++at;
    };
    skip_blanks();
    if (at < buffer.size() && buffer[at] == ':') {
      ++at;
      skip_blanks();
      if (at < buffer.size() && buffer[at] == '[') {
        open = at;
        break;
      }
    }
    // The key text may also occur without a colon and bracket after it, for example inside a
    // value, so the search moves on to the next occurrence.
    key = buffer.find(kKey, key + 1);
  }
  if (open == std::string_view::npos) return std::nullopt;
  llm_json::JsonStringScan strings;
  int depth = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = open + 1; i < buffer.size(); ++i) {
    const char c = buffer[i];
    // Characters inside a JSON string are passed over, so a brace in an option's text does not
    // change the depth.
    if (strings.step(c)) continue;
    if (c == '{') {
      // Only a brace at depth 0 starts an option; deeper ones belong to its sublines or other
      // nested objects.
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
      if (depth == 0 && start != std::string_view::npos) {
        OrderedJson object;
        try {
          object = OrderedJson::parse(buffer.substr(start, i + 1 - start));
        } catch (const std::exception&) {
          return std::nullopt;
        }
        std::size_t rest = i + 1;
        // Blanks and the separating comma go with the object taken, so the next option, if it has
        // begun, directly follows the bracket.
        while (rest < buffer.size() &&
               (buffer[rest] == ' ' || buffer[rest] == ',' || buffer[rest] == '\n' ||
                buffer[rest] == '\r' || buffer[rest] == '\t')) {
          ++rest;
        }
        return std::make_pair(std::move(object),
                              "{\"plot_options\": [" + std::string(buffer.substr(rest)));
      }
    }
  }
  return std::nullopt;
}

// Works in two phases: find the array's opening bracket, then scan its objects. Position, depth
// and string state live in members, so an object split over pieces is completed by a later call,
// and one piece can complete several.
std::vector<OrderedJson> PlotOptionStreamExtractor::feed(std::string_view piece) {
  std::vector<OrderedJson> found;
  buffer_.append(piece);
  if (stuck_) return found;
  if (!in_array_) {
    static constexpr std::string_view kKey = "\"plot_options\"";
    // The view is taken after the append, which may move the buffer's storage.
    const std::string_view view(buffer_);
    for (std::size_t key = view.find(kKey, search_from_); key != std::string_view::npos;
         key = view.find(kKey, key + 1)) {
      std::size_t at = key + kKey.size();
      const auto skip_blanks = [&] {
        while (at < view.size() &&
               (view[at] == ' ' || view[at] == '\n' || view[at] == '\r' || view[at] == '\t'))
          ++at;
      };
      skip_blanks();
      if (at >= view.size()) break;  // the rest may still come: look here again
      if (view[at] != ':') continue;
      ++at;
      skip_blanks();
      if (at >= view.size()) break;
      if (view[at] != '[') continue;
      in_array_ = true;
      // Scanning starts after the bracket, so the text before it does not touch the depth or
      // string state.
      scan_ = at + 1;
      break;
    }
    if (!in_array_) {
      // Resume where a key could still begin.
      const std::size_t last = buffer_.rfind("\"plot_options\"");
      // The last key found is looked at again, as its colon or bracket may still be on the way.
      // Otherwise only the tail matters: the quoted key has 14 characters, so in a 20-character
      // buffer without it the search resumes at 6, early enough for any key cut off at the end.
      search_from_ = last != std::string::npos      ? last
                     : buffer_.size() > kKey.size() ? buffer_.size() - kKey.size()
                                                    : 0;
      return found;
    }
  }
  for (; scan_ < buffer_.size(); ++scan_) {
    const char c = buffer_[scan_];
    if (strings_.step(c)) continue;
    if (c == '{') {
      // The start stays valid between calls, because the buffer is shortened only after an object
      // has closed.
      if (depth_ == 0) object_start_ = scan_;
      ++depth_;
    } else if (c == '}' && depth_ > 0 && --depth_ == 0) {
      // The depth has already been lowered in the condition, so closing a nested object ends there
      // and only the outermost brace leads to a parse.
      try {
        found.push_back(OrderedJson::parse(
            std::string_view(buffer_).substr(object_start_, scan_ + 1 - object_start_)));
      } catch (const std::exception&) {
        // Options completed earlier in this piece are still returned; later calls return nothing.
        stuck_ = true;
        return found;
      }
      // Drop what is consumed so the buffer holds only the unparsed tail.
      buffer_.erase(0, scan_ + 1);
      scan_ = static_cast<std::size_t>(-1);  // the loop's increment makes it 0
    }
  }
  return found;
}

}  // namespace vellumor::application::planning::setup
