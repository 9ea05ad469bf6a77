/*
 * Fetches story background through the services of the node's bundle and lays it out as text for
 * later prompts. Each body declares its results empty, fills them inside node.guarded and builds
 * the answer after it, so the output keys are there whether or not the lookup succeeded. Services
 * are reached through require_service within the guarded part, which puts a missing service on the
 * same path as a failing one.
 */
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"

// The context blocks the beat and writer nodes read: bible rules, waiting
// foreshadowings, the voice summary, the memory's fact lock and due debts.
// None calls the model; every source failure leaves empty texts.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

int ctxn_chapter(const WorkflowJson& inputs, const WorkflowJson& context) {
  // The inputs are asked first, then the context, and a value that is no whole number above 0 is
  // passed over: 0 in the inputs and 7 in the context give 7. With neither usable the chapter is
  // 1.
  for (const auto* source : {&inputs, &context}) {
    if (const auto* value = input_value(*source, "chapter_number")) {
      if (const auto number = whole_number(*value); number && *number > 0)
        return static_cast<int>(*number);
    }
  }
  return 1;
}

std::string ctxn_joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  // The break goes before each line but the first, so the text has no trailing newline and an
  // empty list gives an empty text.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

domain::NodeResult blueprint_body(WorkflowNode& node, const WorkflowJson& inputs,
                                  const WorkflowJson& context) {
  BlueprintTexts texts;
  node.guarded("剧本基建(Bible/Worldbuilding)加载失败，使用空值: ", [&] {
    const std::string novel_id = novel_id_of(inputs, context);
    if (novel_id.empty()) throw std::invalid_argument("小说 ID 不能为空");
    // The three texts arrive in one assignment, so a failed lookup leaves them all empty together.
    texts = require_service(node.services().blueprint, "剧本基建服务")(novel_id);
  });
  return node_result({{"world_rules", texts.world_rules},
                      {"taboos", texts.taboos},
                      {"atmosphere", texts.atmosphere}});
}

domain::NodeResult foreshadow_body(WorkflowNode& node, const WorkflowJson& inputs,
                                   const WorkflowJson& context) {
  std::string block;
  node.guarded("伏笔数据加载失败: ", [&] {
    std::vector<std::string> lines;
    for (const auto& entry : require_service(node.services().waiting_foreshadowings,
                                             "伏笔登记")(novel_id_of(inputs, context))) {
      // A description 断剑 planted in chapter 3 becomes 【待回收】断剑（第3章埋）.
      lines.push_back("【待回收】" + entry.description + "（第" +
                      std::to_string(entry.planted_in_chapter) + "章埋）");
    }
    // Assigned only once the list is complete, so a failure midway gives an empty block and not
    // half of one.
    block = ctxn_joined_lines(lines);
  });
  return node_result({{"foreshadowing_block", block}});
}

domain::NodeResult voice_body(WorkflowNode& node, const WorkflowJson& inputs,
                              const WorkflowJson& context) {
  std::string block;
  node.guarded("style_constraint_builder 调用失败: ", [&] {
    block = require_service(node.services().style_summary,
                            "文风摘要服务")(novel_id_of(inputs, context));
  });
  // There is no source for nervous_habits in this body; the key is answered with an empty text on
  // each run.
  return node_result({{"voice_block", block}, {"nervous_habits", ""}});
}

domain::NodeResult memory_body(WorkflowNode& node, const WorkflowJson& inputs,
                               const WorkflowJson& context) {
  std::string fact_lock;
  std::string entity_memory;
  node.guarded("ContextAssembler 调用失败: ", [&] {
    const std::string novel_id = novel_id_of(inputs, context);
    const int chapter = ctxn_chapter(inputs, context);
    // Stored before the entity memory is asked for, so a failure of the second service does not
    // lose the fact lock.
    fact_lock = require_service(node.services().fact_lock, "事实锁服务")(novel_id, chapter);
    entity_memory =
        require_service(node.services().entity_memory, "活跃实体记忆服务")(novel_id, chapter);
  });
  return node_result({{"fact_lock", fact_lock}, {"entity_memory", entity_memory}});
}

domain::NodeResult debt_body(WorkflowNode& node, const WorkflowJson& inputs,
                             const WorkflowJson& context) {
  std::string block;
  node.guarded("叙事债务加载失败: ", [&] {
    std::vector<std::string> lines;
    // The empty object stands in for the inputs on purpose of the lookup order: the due chapter
    // comes from the run context alone, or is 1.
    for (const auto& description : require_service(node.services().due_debts, "叙事债务登记")(
             novel_id_of(inputs, context), ctxn_chapter(WorkflowJson::object(), context))) {
      lines.push_back("【到期】" + description);
    }
    block = ctxn_joined_lines(lines);
  });
  return node_result({{"debt_due_block", block}});
}

}  // namespace

NodeBodies context_node_bodies() {
  return {
      {"ctx_blueprint", node_factory(blueprint_body)},
      {"ctx_foreshadow", node_factory(foreshadow_body, {{"foreshadowing_block", ""}})},
      {"ctx_voice", node_factory(voice_body, {{"voice_block", ""}, {"nervous_habits", ""}})},
      {"ctx_memory", node_factory(memory_body, {{"fact_lock", ""}, {"entity_memory", ""}})},
      {"ctx_debt", node_factory(debt_body, {{"debt_due_block", ""}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
