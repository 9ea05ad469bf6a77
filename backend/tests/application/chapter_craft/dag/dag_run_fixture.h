/*
 * Lets a test run graphs and nodes without real steps, prompts or models. register_script turns a
 * function into a node type, and graph_of builds the graph whose nodes name such types; when the
 * engine runs one, its ScriptNode passes the shared state to the function and returns the answer
 * as outputs. TextLibrary and ScriptedModel stand behind the node services instead: they serve
 * fixed texts and record their use under a mutex, so a test can run nodes first and inspect the
 * calls afterwards.
 */
#pragma once

// Small parts for the graph-run suites: script node types, graphs written as
// lists, a prompt library of given texts and a model that answers from a
// script and records what it was asked.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "application/chapter_craft/dag/node_prompt_library.h"
#include "application/chapter_craft/dag/node_registry.h"
#include "domain/ports/generation_config.h"
#include "domain/ports/generation_result.h"
#include "domain/ports/llm_service.h"
#include "domain/ports/prompt.h"
#include "domain/ports/token_usage.h"
#include "domain/workflow/dag_definition.h"

namespace vellumor::application::chapter_craft::dag::testing {

using domain::WorkflowJson;
using Script = std::function<WorkflowJson(const WorkflowJson& state)>;

class ScriptNode final : public BaseNode {
 public:
  ScriptNode(std::shared_ptr<const domain::NodeMeta> meta, Script script)
      : BaseNode(std::move(meta), std::nullopt), script_(std::move(script)) {}
  // The inputs are ignored: the script sees the shared state taken from the context, and its
  // answer becomes the outputs unchanged.
  domain::NodeResult execute(const WorkflowJson&, const WorkflowJson& context) override {
    domain::NodeResult result;
    result.outputs = script_(shared_state_of(context));
    return result;
  }
  bool validate_inputs(const WorkflowJson&) const override { return true; }

 private:
  Script script_;
};

// A test type whose step answers `script(state)`.
inline void register_script(NodeRegistry& registry, const std::string& type, Script script) {
  // The factory holds the metadata and the script by value, so each instance gets its own script
  // copy but shares one metadata object. A node configuration is accepted and dropped.
  domain::NodeMeta meta;
  meta.node_type = type;
  auto shared = std::make_shared<const domain::NodeMeta>(meta);
  registry.register_type(
      type, "ScriptNode",
      [shared, script](std::optional<domain::NodeConfig>) {
        return std::make_unique<ScriptNode>(shared, script);
      },
      meta);
}

// "id:type" nodes ("id" alone: type "t") and "a>b" edges.
inline domain::DAGDefinition graph_of(std::vector<std::string> nodes,
                                      std::vector<std::string> edges) {
  domain::DAGDefinition graph;
  graph.id = "g";
  graph.name = "g";
  for (const auto& spec : nodes) {
    domain::NodeDefinition node;
    // "boom:raise" gives id "boom" and type "raise". Without a colon, substr(0, npos) keeps the
    // whole text as the id.
    const auto colon = spec.find(':');
    node.id = spec.substr(0, colon);
    node.type = colon == std::string::npos ? "t" : spec.substr(colon + 1);
    graph.nodes.push_back(node);
  }
  int index = 0;
  for (const auto& spec : edges) {
    domain::EdgeDefinition edge;
    // An edge text must contain '>', since both ends are cut at its position.
    const auto arrow = spec.find('>');
    edge.id = "edge_" + std::to_string(index++);
    edge.source = spec.substr(0, arrow);
    edge.target = spec.substr(arrow + 1);
    graph.edges.push_back(edge);
  }
  return graph;
}

class TextLibrary final : public NodePromptLibrary {
 public:
  explicit TextLibrary(std::map<std::string, LibraryPrompt> prompts = {})
      : prompts_(std::move(prompts)) {}
  LibraryPrompt fetch(const std::string& key) override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so a key with no prompt is counted too and yields an empty
    // prompt.
    ++fetches_[key];
    const auto found = prompts_.find(key);
    return found != prompts_.end() ? found->second : LibraryPrompt{};
  }
  int fetches(const std::string& key) {
    std::lock_guard lock(mu_);
    // operator[] inserts 0 for a key never fetched, so even this read changes the map and needs
    // the lock.
    return fetches_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, LibraryPrompt> prompts_;
  std::map<std::string, int> fetches_;
};

struct AskedPrompt {
  std::string system;
  std::string user;
  double temperature = 0;
};

class ScriptedModel final : public domain::LLMService {
 public:
  explicit ScriptedModel(std::string answer = "") : answer_(std::move(answer)) {}
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override {
    std::lock_guard lock(mu_);
    // Recorded before the throw, so a failed call is visible in asked() as well.
    asked_.push_back({prompt.system(), prompt.user(), config.temperature});
    if (answer_.empty()) throw std::runtime_error("模型未应答");
    return domain::GenerationResult(answer_, domain::TokenUsage(0, 0));
  }
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                       const domain::TextSink& sink) override {
    // The whole answer arrives in one piece. generate has released the lock by then, and if it
    // throws, the sink is not called.
    sink(generate(prompt, config).content);
  }
  std::vector<AskedPrompt> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::string answer_;
  std::vector<AskedPrompt> asked_;
};

}  // namespace vellumor::application::chapter_craft::dag::testing
