/*
 * Publishes the seven autopilot contracts, each made of a constant ContractShape, a set of input
 * bindings and a table of output rows. The ensure functions hand these to publish, which reads the
 * active prompt node, builds the definition around its version and stores everything in one
 * publish_contract call. Planning contracts merge the template's names with their own rows through
 * planning_inputs, while the others ignore the template's names. find_autopilot_publisher leads
 * from an operation and node key back to the same ensure functions, comparing against the same
 * shapes.
 */
#include "application/ai/invocation/contracts/autopilot_contracts.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "application/ai/invocation/contracts/chapter_contracts.h"

namespace vellumor::application::invocation {
namespace {

using domain::InvocationPolicy;
using domain::JsonMap;
using domain::VariableBinding;

// The fixed part of a contract, copied into the definition by publish, except `definition_id`,
// which is passed to publish_contract separately. The constants below fill it by position, and
// most neighbouring fields share one type, so two swapped texts would still compile.
struct ContractShape {
  const char* operation;
  const char* node_key;
  const char* definition_id;
  const char* input_set_id;
  const char* output_set_id;
  InvocationPolicy policy;
  const char* risk_level;
  bool streams;
  // Stored as the continuation handler key. A handler has to be registered under exactly this
  // text, since ContinuationRegistry::execute throws for an unknown key. The output rows of each
  // contract below repeat it as their source, so the two change together.
  const char* continuation;
  const char* source;
};

constexpr ContractShape kOutlinePartition{"autopilot.outline.partition",
                                          "outline-beat-partition",
                                          "spec:outline-beat-partition:autopilot:v1",
                                          "outline-beat-partition:input:v1",
                                          "outline-beat-partition:output:v1",
                                          InvocationPolicy::kAutopilotPause,
                                          "medium",
                                          false,
                                          "autopilot_outline_partition",
                                          "autopilot"};
constexpr ContractShape kMacroPlan{"autopilot.macro.plan",
                                   "planning-quick-macro",
                                   "spec:planning-quick-macro:autopilot-macro:v1",
                                   "planning-quick-macro:input:autopilot:v1",
                                   "planning-quick-macro:output:autopilot:v1",
                                   InvocationPolicy::kAutopilotPause,
                                   "medium",
                                   true,
                                   "autopilot_macro_plan",
                                   "autopilot"};
constexpr ContractShape kActPlan{"autopilot.act.plan",
                                 "planning-act",
                                 "spec:planning-act:autopilot-act:v1",
                                 "planning-act:input:autopilot:v1",
                                 "planning-act:output:autopilot:v1",
                                 InvocationPolicy::kAutopilotPause,
                                 "medium",
                                 true,
                                 "autopilot_act_plan",
                                 "autopilot"};
constexpr ContractShape kStreamBeat{kAutopilotStreamBeatOperation,
                                    "autopilot-stream-beat",
                                    "spec:autopilot-stream-beat:autopilot:v1",
                                    "autopilot-stream-beat:input:v1",
                                    "autopilot-stream-beat:output:v1",
                                    InvocationPolicy::kDirect,
                                    "medium",
                                    true,
                                    kAutopilotChapterProseContinuation,
                                    "autopilot"};
// Shares its continuation key with kStreamBeat, so one registered handler serves both operations.
// Both contracts list the output aliases `content` and `beat_content`, but here `beat_content` is
// optional.
constexpr ContractShape kChapterProse{kAutopilotChapterProseOperation,
                                      "chapter-prose-generation",
                                      "spec:chapter-prose-generation:autopilot:v1",
                                      "chapter-prose-generation:autopilot:input:v1",
                                      "chapter-prose-generation:autopilot:output:v1",
                                      InvocationPolicy::kDirect,
                                      "medium",
                                      true,
                                      kAutopilotChapterProseContinuation,
                                      "story_pipeline"};
// The one shape here with kReviewAfterCall; the planning shapes use kAutopilotPause and the
// remaining ones kDirect.
constexpr ContractShape kAudit{"autopilot.chapter.audit",
                               "anti-ai-chapter-audit",
                               "spec:anti-ai-chapter-audit:autopilot:v1",
                               "anti-ai-chapter-audit:input:v1",
                               "anti-ai-chapter-audit:output:v1",
                               InvocationPolicy::kReviewAfterCall,
                               "medium",
                               false,
                               "autopilot_audit",
                               "autopilot"};
constexpr ContractShape kAftermath{"autopilot.chapter.aftermath",
                                   "chapter-aftermath",
                                   "spec:chapter-aftermath:autopilot:v1",
                                   "chapter-aftermath:input:v1",
                                   "chapter-aftermath:output:v1",
                                   InvocationPolicy::kDirect,
                                   "low",
                                   false,
                                   "autopilot_after_chapter_extract",
                                   "autopilot"};

// One row of a binding table. `fallback` unset: no default (null).
struct Row {
  const char* alias;
  const char* variable_key;
  bool required;
  // An optional that holds a JSON text, even an empty one, is set and is passed on as a default;
  // std::nullopt alone means there is none.
  std::optional<JsonMap> fallback;
  const char* source;
  const char* value_type;
  const char* scope;
  const char* stage;
  const char* display_name;  // nullptr: the alias
};

// Copies the row's C strings into the binding, so the result does not depend on the row's
// lifetime. The null test on `display_name` is needed because a std::string must not be built from
// a null pointer.
VariableBinding binding(const Row& row) {
  return VariableBinding{.alias = row.alias,
                         .variable_key = row.variable_key,
                         .required = row.required,
                         .default_value = row.fallback,
                         .source = row.source,
                         .value_type = row.value_type,
                         .scope = row.scope,
                         .stage = row.stage,
                         .display_name = row.display_name ? row.display_name : row.alias};
}

std::vector<VariableBinding> bindings(const std::vector<Row>& rows) {
  std::vector<VariableBinding> result;
  for (const auto& row : rows) result.push_back(binding(row));
  return result;
}

// The template's names joined with the contract's own, sorted; each gets its
// table row, or `other` for a name the table does not list.
std::vector<VariableBinding> planning_inputs(const std::vector<std::string>& template_names,
                                             const std::vector<Row>& own,
                                             const std::function<Row(const std::string&)>& other) {
  // The set sorts the names and drops duplicates, so a name found in both the template and the
  // table yields one binding. Template names `style` and `outline` with own rows `outline` and
  // `target_chapter_words` give three bindings: `outline`, `style`, `target_chapter_words`.
  std::set<std::string> aliases(template_names.begin(), template_names.end());
  // Own rows join even when the template does not mention them, so a contract's required inputs
  // survive an edit of the template.
  for (const auto& row : own) aliases.insert(row.alias);
  std::vector<VariableBinding> result;
  for (const auto& alias : aliases) {
    // A linear search is enough for these short tables. The table row wins over `other`, which is
    // how a template name listed there keeps its key, type and required flag.
    const auto listed =
        std::find_if(own.begin(), own.end(), [&](const Row& row) { return alias == row.alias; });
    if (listed != own.end()) {
      result.push_back(binding(*listed));
    } else {
      VariableBinding extra = binding(other(alias));
      // `other` need not fill in an alias, as it is overwritten here. The display name is replaced
      // only when it came out empty, so a label chosen by `other`, as the macro plan does for
      // `worldview`, is kept.
      extra.alias = alias;
      if (extra.display_name.empty()) extra.display_name = alias;
      result.push_back(std::move(extra));
    }
  }
  return result;
}

// `inputs` receives the names the node's template uses and returns the finished input bindings; a
// contract with fixed inputs ignores the argument. The store errors and the errors of
// read_active_node pass through to the caller of the ensure function.
domain::InvocationDefinition publish(
    const ContractStores& stores, const ContractShape& shape,
    const std::function<std::vector<VariableBinding>(const std::vector<std::string>&)>& inputs,
    const std::vector<Row>& outputs) {
  // Reading the node first: a missing node fails before anything is written.
  const ActiveNode node = read_active_node(stores, shape.node_key, SeedMode::kTolerant);
  // The definition records the version that was active when the node was read. If another version
  // becomes active later, this definition still names the earlier one until the contract is
  // published again.
  domain::InvocationDefinition definition{
      .operation = shape.operation,
      .node_key = shape.node_key,
      .prompt_node_version_id = node.version_id,
      .input_binding_set_id = shape.input_set_id,
      .output_binding_set_id = shape.output_set_id,
      .default_policy = shape.policy,
      .risk_level = shape.risk_level,
      .supports_stream = shape.streams,
      .continuation_handler_key = shape.continuation,
      .metadata = JsonMap{{"source", shape.source}, {"library_node_key", shape.node_key}},
  };
  // The template names come from the same `node` that supplied the version id, which keeps the
  // input bindings in step with the version the definition names.
  publish_contract(stores, definition, shape.definition_id, inputs(template_aliases(stores, node)),
                   bindings(outputs));
  return definition;
}

// Shared by the audit and the aftermath contracts, so an edit here changes both. It reads
// `chapter.prose.draft`, the key under which the two prose contracts declare their `content`
// output.
const std::vector<Row>& chapter_content_input() {
  static const std::vector<Row> kRows = {{"content", "chapter.prose.draft", true, std::nullopt,
                                          "autopilot_runtime", "string", "chapter", "audit",
                                          "章节正文"}};
  return kRows;
}

}  // namespace

domain::InvocationDefinition ensure_autopilot_outline_partition_contract(
    const ContractStores& stores) {
  // Being static, the table can be used by the lambda below without a capture, and it is built
  // once, on the first call. The same holds for the tables of the other ensure functions.
  static const std::vector<Row> kOwn = {
      {"outline", "", true, std::nullopt, "autopilot_runtime", "string", "chapter", "planning",
       "章节大纲"},
      {"target_chapter_words", "", true, JsonMap(2500), "autopilot_runtime", "integer", "chapter",
       "planning", "章节目标字数"},
  };
  // Both outputs are required, so the continuation's result has to carry `atoms` as well as
  // `chapter_plan`.
  return publish(
      stores, kOutlinePartition,
      [](const std::vector<std::string>& names) {
        // Reached for template names other than `outline` and `target_chapter_words`. They become
        // optional texts without a default, whereas the macro and act contracts give such names
        // one.
        return planning_inputs(names, kOwn, [](const std::string&) {
          return Row{"",       "",        false,      std::nullopt, "library_template",
                     "string", "chapter", "planning", nullptr};
        });
      },
      {{"atoms", "chapter.micro_beats", true, std::nullopt, "autopilot_outline_partition", "list",
        "chapter", "planning", "章前微观节拍"},
       {"chapter_plan", "chapter.execution_plan", true, std::nullopt, "autopilot_outline_partition",
        "object", "chapter", "planning", "章节执行计划"}});
}

domain::InvocationDefinition ensure_autopilot_macro_plan_contract(const ContractStores& stores) {
  // Each row here is required, has no default and names the Variable Hub as its source. The setup
  // values, the character list and the recommended structure sizes are therefore expected in the
  // Hub before a macro plan is prepared.
  static const std::vector<Row> kOwn = {
      {"premise", "novel.setup.premise", true, std::nullopt, "variable_hub", "string", "novel",
       "setup", "设定"},
      {"target_chapters", "novel.setup.target_chapters", true, std::nullopt, "variable_hub",
       "integer", "novel", "setup", "章节数量"},
      {"characters", "novel.characters.list", true, std::nullopt, "variable_hub", "list", "novel",
       "planning", "角色列表"},
      {"planning_depth", "novel.planning.macro.depth", true, std::nullopt, "variable_hub", "string",
       "novel", "planning", nullptr},
      {"rec_parts", "novel.planning.macro.rec_parts", true, std::nullopt, "variable_hub", "integer",
       "novel", "planning", nullptr},
      {"rec_volumes_per_part", "novel.planning.macro.rec_volumes_per_part", true, std::nullopt,
       "variable_hub", "integer", "novel", "planning", nullptr},
      {"rec_acts_per_volume", "novel.planning.macro.rec_acts_per_volume", true, std::nullopt,
       "variable_hub", "integer", "novel", "planning", nullptr},
      {"rec_chapters_per_act", "novel.planning.macro.rec_chapters_per_act", true, std::nullopt,
       "variable_hub", "integer", "novel", "planning", nullptr},
      {"total_recommended_acts", "novel.planning.macro.total_recommended_acts", true, std::nullopt,
       "variable_hub", "integer", "novel", "planning", nullptr},
  };
  return publish(stores, kMacroPlan,
                 [](const std::vector<std::string>& names) {
                   return planning_inputs(names, kOwn, [](const std::string& alias) {
                     // Starting point for a template name that the table does not list: an
                     // optional text with a default. The branches below change only the fields
                     // that differ, so required flag, default, scope and stage stay as set here.
                     Row row{"",       "",      false,      JsonMap(""), "library_template",
                             "string", "novel", "planning", nullptr};
                     // A "runtime_only" source makes is_runtime_only_binding true, which keeps
                     // this summary out of the Variable Hub.
                     if (alias == "worldview") {
                       row.source = "runtime_only";
                       row.display_name = "世界观运行时摘要";
                     } else if (alias == "genre_opening_profile" ||
                                alias == "genre_reader_contract" ||
                                alias == "genre_rhythm_constraints") {
                       // "derived_config" also counts as a runtime-only source, so these genre
                       // values serve a single call.
                       row.source = "derived_config";
                       row.value_type = "object";
                       // The last arm stands for `genre_rhythm_constraints`, because the enclosing
                       // test admits just three names. A fourth name added to that test needs its
                       // own arm here, or it would silently take the rhythm label.
                       row.display_name = alias == "genre_opening_profile"   ? "类型开篇画像"
                                          : alias == "genre_reader_contract" ? "读者留存契约"
                                                                             : "类型节奏约束";
                     }
                     // Safe to return by value: the row's pointers refer to string literals, which
                     // outlive the lambda.
                     return row;
                   });
                 },
                 {{"parts", "novel.planning.macro.parts", true, std::nullopt,
                   "autopilot_macro_plan", "list", "novel", "planning", "宏观结构"}});
}

domain::InvocationDefinition ensure_autopilot_act_plan_contract(const ContractStores& stores) {
  // Both inputs are required without a default and come from the autopilot's runtime, unlike the
  // macro plan's own inputs, which name the Hub as their source.
  static const std::vector<Row> kOwn = {
      {"context", "novel.planning.act.context", true, std::nullopt, "autopilot_runtime", "string",
       "novel", "planning", nullptr},
      {"chapter_count", "novel.planning.act.chapter_count", true, std::nullopt, "autopilot_runtime",
       "integer", "novel", "planning", nullptr},
  };
  // The output has scope "novel", whose context key is the same for each act of a book, for
  // example "novel_id:b7". Plans of different acts therefore share one variable key and one
  // context key.
  return publish(stores, kActPlan,
                 [](const std::vector<std::string>& names) {
                   return planning_inputs(names, kOwn, [](const std::string&) {
                     return Row{"",       "",      false,      JsonMap(""), "library_template",
                                "string", "novel", "planning", nullptr};
                   });
                 },
                 {{"chapters", "novel.planning.act.chapters", true, std::nullopt,
                   "autopilot_act_plan", "list", "novel", "planning", "幕级章节规划"}});
}

domain::InvocationDefinition ensure_autopilot_stream_beat_contract(const ContractStores& stores) {
  // A fixed table: a new variable in the prompt template gets no binding until a row is added
  // here. Rows of scope "beat" belong to one beat, those of scope "chapter" to the whole chapter,
  // and `target_words` carries a default of 800.
  static const std::vector<Row> kInputs = {
      {"outline", "chapter.outline", true, std::nullopt, "autopilot_runtime", "string", "chapter",
       "writing", "章节执行剧本"},
      {"last_paragraph", "chapter.draft_so_far", false, JsonMap(""), "autopilot_runtime", "string",
       "chapter", "writing", "上一段结尾"},
      {"beat_goal", "beat.current", true, std::nullopt, "autopilot_runtime", "string", "beat",
       "writing", "当前节拍目标"},
      {"target_words", "beat.target_words", true, JsonMap(800), "autopilot_runtime", "integer",
       "beat", "writing", "节拍目标字数"},
      {"context_block", "materialized.beat.prompt_context", false, JsonMap(""), "autopilot_runtime",
       "string", "beat", "writing", "节拍上下文"},
  };
  // The two outputs differ in scope. For novel b7, chapter 3, beat 1, `content` belongs under
  // "novel_id:b7|chapter_number:3" and `beat_content` under
  // "novel_id:b7|chapter_number:3|beat_index:1".
  return publish(
      stores, kStreamBeat, [](const std::vector<std::string>&) { return bindings(kInputs); },
      {{"content", "chapter.prose.draft", true, std::nullopt, kAutopilotChapterProseContinuation,
        "string", "chapter", "writing", "章节正文草稿"},
       {"beat_content", "beat.prose.draft", true, std::nullopt, kAutopilotChapterProseContinuation,
        "string", "beat", "writing", "节拍正文"}});
}

domain::InvocationDefinition ensure_autopilot_chapter_prose_contract(const ContractStores& stores) {
  // The inputs come from chapter_prose_input_bindings, so a change to that list changes this
  // contract too. `beat_content` has scope "chapter" here, which gives it a context key without a
  // beat index, unlike in the stream beat contract.
  return publish(
      stores, kChapterProse,
      [](const std::vector<std::string>&) { return chapter_prose_input_bindings(); },
      {{"content", "chapter.prose.draft", true, std::nullopt, kAutopilotChapterProseContinuation,
        "string", "chapter", "writing", "章节正文草稿"},
       {"beat_content", "beat.prose.draft", false, std::nullopt, kAutopilotChapterProseContinuation,
        "string", "chapter", "writing", "章节正文"}});
}

domain::InvocationDefinition ensure_autopilot_audit_contract(const ContractStores& stores) {
  // The output aliases are the full dotted names, so the continuation has to return flat members
  // such as "chapter.audit.report" rather than nested objects. The risk flags may be absent, the
  // report may not.
  return publish(stores, kAudit,
                 [](const std::vector<std::string>&) { return bindings(chapter_content_input()); },
                 {{"chapter.audit.report", "chapter.audit.report", true, std::nullopt,
                   "autopilot_audit", "object", "chapter", "audit", "章节审计报告"},
                  {"chapter.audit.risk_flags", "chapter.audit.risk_flags", false, std::nullopt,
                   "autopilot_audit", "list", "chapter", "audit", "审计风险标记"}});
}

domain::InvocationDefinition ensure_autopilot_aftermath_contract(const ContractStores& stores) {
  // Only the summary is required; an extraction that yields no state change or foreshadowing
  // update still satisfies the contract. As in the audit contract, the aliases are dotted names.
  return publish(stores, kAftermath,
                 [](const std::vector<std::string>&) { return bindings(chapter_content_input()); },
                 {{"chapter.summary", "chapter.summary", true, std::nullopt,
                   "autopilot_after_chapter_extract", "string", "chapter", "audit", "章节摘要"},
                  {"chapter.state_delta", "chapter.state_delta", false, std::nullopt,
                   "autopilot_after_chapter_extract", "object", "chapter", "audit", "章节状态变化"},
                  {"chapter.foreshadow_updates", "chapter.foreshadow_updates", false, std::nullopt,
                   "autopilot_after_chapter_extract", "list", "chapter", "audit", "伏笔更新"}});
}

ContractPublisher find_autopilot_publisher(const std::string& operation,
                                           const std::string& node_key) {
  struct Entry {
    // A reference is enough, since the shapes are namespace-scope constants that live as long as
    // the program.
    const ContractShape& shape;
    bool any_node;
    ContractPublisher publisher;
  };
  // A new contract needs a row here, or lookup by operation will not find it. `any_node` is true
  // for the outline partition, the audit and the aftermath.
  static const Entry kEntries[] = {
      {kOutlinePartition, true, ensure_autopilot_outline_partition_contract},
      {kMacroPlan, false, ensure_autopilot_macro_plan_contract},
      {kActPlan, false, ensure_autopilot_act_plan_contract},
      {kStreamBeat, false, ensure_autopilot_stream_beat_contract},
      {kChapterProse, false, ensure_autopilot_chapter_prose_contract},
      {kAudit, true, ensure_autopilot_audit_contract},
      {kAftermath, true, ensure_autopilot_aftermath_contract},
  };
  for (const auto& entry : kEntries) {
    // For example, "autopilot.chapter.audit" with node key "x" finds the audit publisher, while
    // "autopilot.macro.plan" with "x" goes on to nullptr. The operations in the table are
    // distinct, so the order of rows does not affect the result.
    if (operation == entry.shape.operation &&
        (entry.any_node || node_key == entry.shape.node_key)) {
      return entry.publisher;
    }
  }
  return nullptr;
}

}  // namespace vellumor::application::invocation
