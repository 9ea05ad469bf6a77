#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application {

class KnowledgeService;

// An answer that failed the initial-knowledge contract.
class AutoKnowledgeGenerationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a generation does with a premise lock the novel already has.
enum class PremiseLockWrite {
  kFillWhenEmpty,  // keep the author's lock; write the generated one only where none is stored
  kReplace,        // store the generated lock (the author asked for a new one)
};

// Asks the model once for a new book's premise lock and first facts
// (prompt node "knowledge-initial") and stores them through the knowledge
// service. What the novel already knows survives: the stored chapter
// summaries and every stored fact are carried into the update, and the
// generated fact ids are prefixed with the novel id, so two novels whose
// answers both name "f1" keep both facts.
//
// Thread safety: build per use; the collaborators must outlive it.
class AutoKnowledgeGenerator {
 public:
  static constexpr int kMaxTokens = 2048;
  static constexpr double kTemperature = 0.4;

  // `registry`: where the prompt node is read; nullptr: the process's.
  AutoKnowledgeGenerator(domain::LLMService& llm_service, KnowledgeService& knowledge_service,
                         infrastructure::prompts::PromptRegistry* registry = nullptr)
      : llm_service_(llm_service), knowledge_service_(knowledge_service), registry_(registry) {}

  // The generated knowledge data (version, premise_lock, chapters [], facts
  // with their stored ids); its premise_lock is the one stored afterwards.
  // Throws PromptTemplateUnavailable before any call when the node is
  // missing; passes the model's failure on; throws
  // AutoKnowledgeGenerationError "初始 Knowledge LLM 输出未通过契约校验: ..."
  // for an answer outside the contract. Nothing is stored on failure.
  nlohmann::ordered_json generate_and_save(
      const std::string& novel_id, const std::string& title, const std::string& bible_summary = "",
      PremiseLockWrite premise_lock = PremiseLockWrite::kFillWhenEmpty);

 private:
  domain::LLMService& llm_service_;
  KnowledgeService& knowledge_service_;
  infrastructure::prompts::PromptRegistry* registry_;
};

// The stored id of a generated fact: "{novel_id}:{id}" (unchanged when it
// already carries that prefix).
std::string namespaced_fact_id(const std::string& novel_id, const std::string& fact_id);

}  // namespace vellumor::application
