/*
 * Simulates readers of one stored chapter: it gathers the chapter and its neighbours, builds a
 * prompt, asks the model once and reads the reply into a report. Failures of the model call, the
 * parsing or the validation are logged and returned as placeholder reports with a reason, so the
 * caller gets a report in those cases too. The checks run from cheap to costly, and a missing or
 * blank chapter never reaches the model. The prompt's sample JSON and the reply reader depend on
 * the same key names.
 */
#include "application/reader/reader_simulation_service.h"

#include <nlohmann/json.hpp>

#include "application/ai/structured_output.h"
#include "common/text/code_points.h"
#include "common/text/error_kind.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/chapter/chapter_repository.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::reader {

namespace {

// Placed between the two halves of a shortened text, so the model can tell the gap from a jump in
// the story.
constexpr char kExcerptMarker[] = "…（正文过长，已截取首尾）…";

auto& reader_log() {
  static auto logger = logging::get_logger("application.reader.simulation");
  return logger;
}

// The std::min keeps the end iterator inside the list when it holds fewer than count items; an
// empty list gives empty text.
std::string first_joined(const std::vector<std::string>& items, std::size_t count) {
  const std::vector<std::string> first(
      items.begin(), items.begin() + static_cast<long>(std::min(count, items.size())));
  return text::join(first, "; ");
}

// Undoes the line-break join of the validation messages. Because start may equal the text size,
// "a\n" gives "a" and an empty line, and empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

// With max_chars 10, a text of 25 code points becomes its first 5, the marker on its own line and
// its last 5. The marker comes on top of the limit, so a shortened result can be longer than
// max_chars.
std::string reader_excerpt(const std::string& text, std::size_t max_chars) {
  const std::string trimmed = text::strip(text);
  if (text::code_point_length(trimmed) <= max_chars) return trimmed;
  const std::size_t half = max_chars / 2;
  return text::head(trimmed, half) + "\n" + kExcerptMarker + "\n" + text::tail(trimmed, half);
}

// Blocks are joined by a blank line. Only the chapter block depends on the values; the others are
// fixed text.
std::string build_reader_prompt(const ReaderPromptValues& values) {
  std::vector<std::string> blocks;
  blocks.emplace_back("你是一位专业的小说质量分析师，需要模拟三种不同类型的读者来评估章节质量。");
  blocks.emplace_back(
      "=== 三种读者人设 ===\n\n"
      "1. **硬核粉 (hardcore)**\n"
      "   - 从第一章追到现在的深度读者\n"
      "   - 关注伏笔回收、世界观一致性、角色成长合理性\n"
      "   - 不容忍逻辑漏洞和人设崩塌\n"
      "   - 对「填坑」和「前后呼应」特别敏感\n"
      "   - 语气：认真、细致、偶尔兴奋\n\n"
      "2. **休闲读者 (casual)**\n"
      "   - 碎片时间阅读，可能跳着看\n"
      "   - 追求「爽感」和情节推进速度\n"
      "   - 耐心有限——3段无高潮就想划走\n"
      "   - 对信息密度过高、铺垫过长容易疲倦\n"
      "   - 语气：随意、直接、\"看得爽就行\"\n\n"
      "3. **挑刺党 (nitpicker)**\n"
      "   - 文笔鉴赏家，关注遣词造句质量\n"
      "   - 对陈词滥调（\"不由自主\"、\"嘴角上扬\"）过敏\n"
      "   - 指出重复描写、水字数、逻辑硬伤\n"
      "   - 会对比同类作品打分\n"
      "   - 语气：犀利、挑剔、有理有据");
  std::string chapter =
      "=== 待评估章节 ===\n标题: " + values.title + "（第" + std::to_string(values.chapter_number) +
      "章）\n系统张力评分: " + values.tension + "/100\n是否有下一章: " + values.next_flag;
  // The previous chapter and the outline are left out together with their headings when there is
  // nothing to show, so the model sees no empty section.
  if (values.previous) chapter += "\n\n上一章摘要/片段:\n" + *values.previous;
  if (!values.outline.empty()) chapter += "\n\n本章大纲:\n" + values.outline;
  chapter += "\n\n正文:\n" + values.content;
  blocks.push_back(std::move(chapter));
  // The direction of churn_risk is spelled out because it runs against the other three: a high
  // value is bad.
  blocks.emplace_back(
      "=== 评估要求 ===\n"
      "请从三个读者视角分别评分并给出反馈。\n\n"
      "**四个维度** (每项 0-100):\n"
      "- **suspense_retention** (悬疑保持度): 读者是否想知道接下来会发生什么\n"
      "- **thrill_score** (爽感评分): 本章是否给出了令人满足的情绪高潮、反转或兑现\n"
      "- **churn_risk** (劝退风险): 读者读完本章后弃书的概率（0=绝不弃书, 100=必弃）\n"
      "- **emotional_resonance** (情感共鸣度): 本章是否触动了读者的情感");
  // These hook words are ones that hook_strength recognises; an answer outside its list would be
  // read as "medium".
  blocks.emplace_back(
      "另外给出：\n"
      "- **overall_readability** (综合可读性 0-100)\n"
      "- **chapter_hook_strength** (章末钩子强度: weak/medium/strong)\n"
      "- **pacing_verdict** (节奏总评，一句话)");
  // The keys here are those read_reader_reply looks up. Renaming one only here would make a
  // required field an error, or leave an optional one at its default without notice.
  blocks.emplace_back(
      "请以 JSON 格式返回:\n"
      "{\n"
      "  \"feedbacks\": [\n"
      "    {\n"
      "      \"persona\": \"hardcore\",\n"
      "      \"scores\": {\"suspense_retention\": 75, \"thrill_score\": 60, \"churn_risk\": 15, "
      "\"emotional_resonance\": 70},\n"
      "      \"one_line_verdict\": \"一句话总评（带该读者的口吻）\",\n"
      "      \"highlights\": [\"亮点1\", \"亮点2\"],\n"
      "      \"pain_points\": [\"痛点1\"],\n"
      "      \"suggestions\": [\"建议1\"]\n"
      "    },\n"
      "    {\"persona\": \"casual\", \"scores\": {...}, \"one_line_verdict\": \"...\", "
      "\"highlights\": [...], "
      "\"pain_points\": [...], \"suggestions\": [...]},\n"
      "    {\"persona\": \"nitpicker\", \"scores\": {...}, \"one_line_verdict\": \"...\", "
      "\"highlights\": [...], "
      "\"pain_points\": [...], \"suggestions\": [...]}\n"
      "  ],\n"
      "  \"overall_readability\": 72,\n"
      "  \"chapter_hook_strength\": \"strong\",\n"
      "  \"pacing_verdict\": \"节奏总评一句话\"\n"
      "}");
  return text::join(blocks, "\n\n");
}

// previous_summary may be an empty function; simulate tests it before calling.
ReaderSimulationService::ReaderSimulationService(domain::ChapterRepository& chapters,
                                                 llm::LLMClient& client,
                                                 PreviousSummaryLookup previous_summary)
    : chapters_(chapters), client_(client), previous_summary_(std::move(previous_summary)) {}

ChapterReaderReport ReaderSimulationService::simulate(const std::string& novel_id,
                                                      int chapter_number) {
  const domain::NovelId novel(novel_id);
  const auto chapter = chapters_.find_by_number(novel, chapter_number);
  if (!chapter) return error_placeholder(novel_id, chapter_number, "章节不存在");
  const std::string content = text::strip(chapter->content());
  if (content.empty()) return error_placeholder(novel_id, chapter_number, "章节内容为空");

  // Chapter 1 has no predecessor, so no lookup is made for chapter 0.
  const auto previous_chapter = chapter_number > 1
                                    ? chapters_.find_by_number(novel, chapter_number - 1)
                                    : std::optional<domain::Chapter>();
  // Only the existence of the next chapter matters, so it is looked up without its text.
  const bool has_next =
      chapters_.find_by_number_without_text(novel, chapter_number + 1).has_value();
  std::string previous_summary;
  if (previous_summary_ && previous_chapter) {
    try {
      previous_summary = previous_summary_(novel_id, chapter_number - 1);
    } catch (const std::exception&) {
      // The summary only enriches the prompt; the excerpt stands in for it.
      previous_summary.clear();
    }
  }

  ReaderPromptValues values;
  // A blank title falls back to the number, for example "第5章" for chapter 5.
  values.title = text::is_blank(chapter->title) ? "第" + std::to_string(chapter_number) + "章"
                                                : chapter->title;
  values.chapter_number = chapter_number;
  values.content = reader_excerpt(content, kCurrentExcerpt);
  values.outline = chapter->outline;
  // A chapter without a tension score is shown as 0. The cast to an integer type keeps
  // std::to_string from printing decimals, so 63.0 appears as "63".
  values.tension = std::to_string(
      static_cast<long long>(text::round_half_even(chapter->tension_score.value_or(0.0))));
  values.next_flag = has_next ? "是" : "否（本章是最新章）";
  // The summary is preferred and the excerpt is the fallback. With neither, previous stays unset
  // and the prompt omits the section.
  if (!text::is_blank(previous_summary)) {
    values.previous = previous_summary;
  } else if (previous_chapter) {
    values.previous = reader_excerpt(previous_chapter->content(), kPreviousExcerpt);
  }

  std::string raw;
  // The trace is set up before the call and inside the same try, so an exception from either step
  // ends in the placeholder below.
  try {
    llm::TraceContext::Options trace;
    trace.novel_id = novel_id;
    trace.stage = "reader.simulation.run";
    trace.stage_label = "读者模拟";
    llm::ensure_trace(trace);
    raw = client_.generate(build_reader_prompt(values));
  } catch (const std::exception& error) {
    VLOG_ERROR(reader_log(), "读者模拟 LLM 调用失败 novel={} ch={}: {}", novel_id, chapter_number,
               error.what());
    return error_placeholder(novel_id, chapter_number,
                             "LLM 调用失败: " + text::error_kind(error) + ": " + error.what());
  }

  const auto parsed = ai::parse_and_repair_json(ai::sanitize_llm_output(raw));
  // A parsed array or plain value is refused too, since read_reader_reply finds its fields by key.
  if (!parsed.value || !parsed.value->is_object()) {
    VLOG_WARN(reader_log(), "读者模拟 LLM 返回无法解析 novel={} ch={}: {}", novel_id,
              chapter_number, first_joined(parsed.errors, 4));
    // The log gets up to four messages, the report shown to the caller only two.
    return error_placeholder(novel_id, chapter_number,
                             "LLM 返回无法解析: " + first_joined(parsed.errors, 2));
  }
  ChapterReaderReport report;
  try {
    report = read_reader_reply(*parsed.value, novel_id, chapter_number);
  } catch (const std::invalid_argument& error) {
    // The exception text holds one message per line, so it is split before the first few are
    // picked.
    const auto messages = lines_of(error.what());
    VLOG_WARN(reader_log(), "读者模拟 JSON 结构校验失败 novel={} ch={}: {}", novel_id,
              chapter_number, first_joined(messages, 4));
    return error_placeholder(novel_id, chapter_number,
                             "JSON 结构校验失败: " + first_joined(messages, 2));
  }
  // An empty or missing feedbacks list passes validation but holds no reader's opinion, so it is
  // treated as a failure here.
  if (report.feedbacks.empty()) {
    VLOG_WARN(reader_log(),
              "读者模拟 LLM 返回空 feedbacks novel={} ch={}（可能是密钥缺失/模型拒答）", novel_id,
              chapter_number);
    // The start of the raw reply goes into the reason, since a refusal or notice from the model
    // would otherwise be lost.
    const std::string preview = text::head(text::strip(raw), 200);
    return error_placeholder(novel_id, chapter_number,
                             "LLM 返回无有效读者反馈（响应预览: " +
                                 (preview.empty() ? std::string("(空响应)") : preview) + "）");
  }
  return report;
}

}  // namespace vellumor::application::reader
