/*
 * Writes a chapter with a single model call. `generate_chapter` checks the outline, gets the
 * system half of the prompt from `system_text`, which reads the novel and its bible from the
 * repositories anew on each call, and sends it together with the outline. Errors found before the
 * model step keep their own type, while those raised during it become one `std::runtime_error`
 * with a message for the user.
 */
#include "application/chapter_craft/services/ai_generation_service.h"

#include <stdexcept>

#include "common/text/unicode.h"
#include "domain/bible/bible.h"
#include "domain/bible/bible_repository.h"
#include "domain/novel/novel_repository.h"
#include "domain/ports/llm_service.h"
#include "domain/shared/errors.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {

namespace {

auto& ai_generation_log() {
  static auto logger = logging::get_logger("application.engine.ai_generation");
  return logger;
}

}  // namespace

AIGenerationService::AIGenerationService(std::shared_ptr<domain::LLMService> llm,
                                         domain::NovelRepository& novels,
                                         domain::bible::BibleRepository& bibles)
    : llm_(std::move(llm)), novels_(novels), bibles_(bibles) {}

std::string AIGenerationService::system_text(const std::string& novel_id) {
  const auto novel = novels_.get_by_id(domain::NovelId(novel_id));
  if (!novel) throw domain::EntityNotFoundError("Novel", novel_id);
  std::string text = "你是一位专业的小说作家，正在创作《" + novel->title + "》。";
  const auto bible = bibles_.get_by_novel_id(domain::NovelId(novel_id));
  // A novel without a bible is not an error; the prompt is then the title line alone.
  if (!bible) return text;
  if (!bible->characters().empty()) {
    text += "\n\n主要人物：\n";
    std::vector<std::string> lines;
    for (const auto& character : bible->characters())
      lines.push_back("- " + character.name + ": " + character.description);
    // Joining, rather than ending each line with a newline, leaves no extra break before the next
    // section's blank line.
    text += text::join(lines, "\n");
  }
  if (!bible->world_settings().empty()) {
    text += "\n\n世界设定：\n";
    std::vector<std::string> lines;
    for (const auto& setting : bible->world_settings())
      lines.push_back("- " + setting.name() + ": " + setting.description());
    text += text::join(lines, "\n");
  }
  return text;
}

std::string AIGenerationService::generate_chapter(const std::string& novel_id, int chapter_number,
                                                  const std::string& outline) {
  if (text::is_blank(outline)) throw std::invalid_argument("本章章纲为空，请先填写章纲再生成");
  // Built outside the `try`, so a missing novel reaches the caller as `EntityNotFoundError` and is
  // not wrapped as a model failure.
  const domain::Prompt prompt(
      system_text(novel_id),
      "请根据以下大纲创作第" + std::to_string(chapter_number) + "章：\n\n" + outline);
  try {
    llm::TraceContext::Options trace;
    trace.novel_id = novel_id;
    trace.stage = "engine.scene.generate";
    trace.stage_label = "场景生成";
    llm::ensure_trace(trace);
    domain::GenerationConfig config;
    config.continue_cut_prose = true;  // a chapter stopped midway is continued where it stopped
    std::string content = llm_->generate(prompt, config).content;
    VLOG_INFO(ai_generation_log(), "Generated chapter {} of novel {}: {} bytes", chapter_number,
              novel_id, content.size());
    return content;
  } catch (const std::exception& error) {
    VLOG_ERROR(ai_generation_log(), "Failed to generate chapter: {}", error.what());
    // Callers see only `std::runtime_error` here: the original type is gone, and its text is kept
    // inside the new message.
    throw std::runtime_error(std::string("生成章节失败（") + error.what() + "），请稍后重试");
  }
}

}  // namespace vellumor::application::chapter_craft
