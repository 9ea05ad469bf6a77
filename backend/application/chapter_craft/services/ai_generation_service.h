#pragma once

#include <memory>
#include <string>

namespace vellumor::domain {
class LLMService;
class NovelRepository;
}  // namespace vellumor::domain

namespace vellumor::domain::bible {
class BibleRepository;
}

namespace vellumor::application::chapter_craft {

// The minimal chapter generator: one prompt from the novel's title and bible,
// one model call. The richer writing paths (context builder, hosted writing,
// the autopilot) are what the system uses; this one has no caller of its own.
//
// Thread safety: keeps no state between calls.
class AIGenerationService {
 public:
  // The stores must outlive the service.
  AIGenerationService(std::shared_ptr<domain::LLMService> llm, domain::NovelRepository& novels,
                      domain::bible::BibleRepository& bibles);

  // The chapter text. Throws std::invalid_argument "本章章纲为空，请先填写章纲再生成"
  // for a blank outline, domain::EntityNotFoundError for a missing novel, and
  // std::runtime_error "生成章节失败（{error}），请稍后重试" when the model
  // call fails.
  std::string generate_chapter(const std::string& novel_id, int chapter_number,
                               const std::string& outline);

  // The system text: the title line, then the bible's characters and world
  // settings when it has any.
  std::string system_text(const std::string& novel_id);

 private:
  std::shared_ptr<domain::LLMService> llm_;
  domain::NovelRepository& novels_;
  domain::bible::BibleRepository& bibles_;
};

}  // namespace vellumor::application::chapter_craft
