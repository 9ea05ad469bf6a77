#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::domain {
class ChapterRepository;
class ForeshadowingRepository;
class LLMService;
struct StoryNode;
class StoryNodeRepository;
enum class NodeType;
}  // namespace vellumor::domain
namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::application {

struct SummaryResult {
  bool success = false;
  std::string summary;  // trimmed
  int tokens = 0;       // characters ÷ 2, fraction dropped
  std::optional<std::string> error;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

// The compressed memory of a long book: an act summary from its chapters
// and the foreshadowing planted and resolved in them, a volume summary from
// its acts, a part summary from its volumes (each stored in its node's
// metadata as "summary" and "summary_generated_at"), and every 20 chapters a
// checkpoint summary of the last 20, handed back unstored. One model call
// per summary; no operation throws: failures come back in the result.
//
// Thread safety: one instance per caller. Blocks on the model call.
class VolumeSummaryService {
 public:
  static constexpr int CHECKPOINT_CHAPTER_THRESHOLD = 20;

  // The references must outlive the service; the pointers may be null.
  VolumeSummaryService(domain::LLMService& llm_service,
                       const infrastructure::prompts::PromptGateway& prompt_gateway,
                       domain::StoryNodeRepository& story_node_repo,
                       domain::ChapterRepository* chapter_repo = nullptr,
                       domain::ForeshadowingRepository* foreshadowing_repo = nullptr);

  SummaryResult generate_act_summary(const std::string& novel_id, const std::string& act_id);
  SummaryResult generate_volume_summary(const std::string& novel_id, int volume_number);
  SummaryResult generate_part_summary(const std::string& novel_id, int part_number);
  static bool should_generate_checkpoint(const std::string& novel_id, int current_chapter_count);
  SummaryResult generate_checkpoint_summary(const std::string& novel_id, int current_chapter_count);
  std::optional<std::string> get_volume_summary(const std::string& novel_id, int volume_number);
  std::optional<std::string> get_act_summary(const std::string& novel_id, int act_number);

 private:
  // Renders the kind's node, generates once (traced under `novel_id`), and
  // answers the trimmed text.
  // Throws std::invalid_argument "未知摘要类型: …" for an unknown kind.
  std::string summarize(const std::string& novel_id, const std::string& summary_type,
                        const nlohmann::ordered_json& variables);
  void store_summary(domain::StoryNode& node, const std::string& summary);
  SummaryResult summarize_volume_from_chapters(const std::string& novel_id,
                                               domain::StoryNode& volume);
  // The stored "summary" of the numbered volume or act; nullopt when absent
  // or unreadable (logged).
  std::optional<std::string> read_summary(const std::string& novel_id, domain::NodeType type,
                                          int number);
  std::optional<domain::StoryNode> find_numbered(const std::string& novel_id, domain::NodeType type,
                                                 int number);

  domain::LLMService& llm_service_;
  const infrastructure::prompts::PromptGateway& prompt_gateway_;
  domain::StoryNodeRepository& story_node_repo_;
  domain::ChapterRepository* chapter_repo_;
  domain::ForeshadowingRepository* foreshadowing_repo_;
};

}  // namespace vellumor::application
