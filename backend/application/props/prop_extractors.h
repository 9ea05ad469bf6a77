#pragma once

#include <memory>
#include <string>
#include <vector>

#include "application/props/prop_lifecycle_syncer.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::application::manuscript {
class EntityResolver;
}

namespace vellumor::application::props {

// Reads the prop marks "[[prop:{uuid}|label]]" in the prose: a dormant prop
// is introduced, any other one used; one event per prop. No model call.
class PatternExtractor final : public PropExtractor {
 public:
  std::vector<domain::PropEvent> extract(const std::string& novel_id, int chapter_number,
                                         const std::string& content,
                                         const std::vector<PropCandidate>& props) override;
  int priority() const override { return 0; }
  std::string name() const override { return "pattern"; }
};

class PropExtractionMemo;

// Asks the model for the chapter's high-value prop events (prompt node
// "prop-event-extraction"). Skips chapters under 300 characters, and, with a
// memo, chapters whose props summary and excerpt have not changed enough
// since the model was last asked about them.
class LlmExtractor final : public PropExtractor {
 public:
  LlmExtractor(std::shared_ptr<domain::LLMService> llm,
               std::shared_ptr<manuscript::EntityResolver> resolver,
               std::shared_ptr<PropExtractionMemo> memo = nullptr);
  std::vector<domain::PropEvent> extract(const std::string& novel_id, int chapter_number,
                                         const std::string& content,
                                         const std::vector<PropCandidate>& props) override;
  int priority() const override { return 10; }
  std::string name() const override { return "llm"; }

 private:
  std::shared_ptr<domain::LLMService> llm_;
  std::shared_ptr<manuscript::EntityResolver> resolver_;
  std::shared_ptr<PropExtractionMemo>
      memo_;  // shared by every extractor of the process; may be null
};

}  // namespace vellumor::application::props
