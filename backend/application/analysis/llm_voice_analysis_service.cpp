/*
 * Measures a chapter's writing style with a language model and derives a baseline from several
 * such measurements. analyze_chapter_style renders a prompt from the start of the chapter, turns
 * the reply into a vector through style_vector_from_reply and caches it per novel and chapter.
 * compute_baseline takes vectors supplied by the caller and asks the model for a baseline and
 * tolerances, with simpler baselines as fallbacks. Drift scoring is plain delegation and involves
 * no model.
 */
#include "application/analysis/llm_voice_analysis_service.h"

#include <algorithm>
#include <stdexcept>

#include "application/analysis/voice_style_baseline.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using OrderedJson = nlohmann::ordered_json;

const auto& llm_voice_log() {
  static const auto log = logging::get_logger("application.analysis.llm_voice");
  return log;
}

// The reply as a JSON value, or nothing when it is not JSON.
std::optional<OrderedJson> parsed(const std::string& text) {
  // With exceptions off, bad input gives a discarded value instead of throwing. Arrays and bare
  // numbers also count as parsed, so callers must check for an object themselves.
  OrderedJson value = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Walks the known dimensions rather than the reply's keys, so extra keys are dropped. A value of
// 1.4 becomes 1.0, -0.2 becomes 0.0 and a missing key becomes 0.5, but a key present with null or
// a string throws.
OrderedJson vector_from_object(const OrderedJson& object) {
  if (!object.is_object()) throw std::invalid_argument("回复不是 JSON 对象");
  OrderedJson vector = OrderedJson::object();
  for (const std::string_view dimension : kStyleDimensions) {
    const std::string key(dimension);
    const auto found = object.find(key);
    if (found == object.end()) {
      vector[key] = 0.5;
      continue;
    }
    if (!found->is_number()) throw std::invalid_argument(key + " 不是数值: " + found->dump());
    vector[key] = std::clamp(found->get<double>(), 0.0, 1.0);
  }
  return vector;
}

}  // namespace

OrderedJson style_vector_from_reply(const std::string& reply) {
  const std::string trimmed = text::strip(reply);
  // A reply that parses as a whole is final: "[1]" is valid JSON, so it throws for not being an
  // object and the brace search below is not tried.
  if (auto whole = parsed(trimmed)) return vector_from_object(*whole);
  // The first "{…}" run without an inner "}": prose around one flat object.
  const std::size_t open = trimmed.find('{');
  if (open != std::string::npos) {
    const std::size_t close = trimmed.find('}', open);
    if (close != std::string::npos) {
      if (auto inner = parsed(trimmed.substr(open, close - open + 1)))
        return vector_from_object(*inner);
    }
  }
  // This is an ordinary return, so analyze_chapter_style adds its metadata to the neutral vector
  // and caches it, unlike the neutral vector it returns after an exception.
  return neutral_style_vector();
}

LLMVoiceAnalysisService::LLMVoiceAnalysisService(domain::LLMService& llm,
                                                 infrastructure::prompts::PromptGateway* gateway)
    : llm_(llm),
      gateway_(gateway != nullptr ? *gateway : infrastructure::prompts::get_prompt_gateway()) {}

OrderedJson LLMVoiceAnalysisService::analyze_chapter_style(const std::string& novel_id,
                                                           int chapter_number,
                                                           const std::string& content) {
  // The content is not part of the key. Once a chapter has a cached vector, later calls return it
  // whatever text they pass.
  const std::string cache_key = novel_id + ":" + std::to_string(chapter_number);
  {
    // The lock covers only the lookup, so a slow model call blocks no other chapter. Two threads
    // that miss on the same key both call the model, and the later store wins.
    std::lock_guard lock(mu_);
    const auto cached = vectors_.find(cache_key);
    if (cached != vectors_.end()) return cached->second;
  }
  const std::string snippet = text::head(content, kSnippetChars);
  try {
    const auto rendered = gateway_.render(infrastructure::prompts::STYLE_ANALYSIS_CONTRACT(),
                                          OrderedJson{{"content", snippet}});
    const domain::GenerationConfig config =
        llm::generation_config_from_profile("voice_style_analysis");
    llm::TraceContext::Options trace;
    trace.novel_id = novel_id;
    trace.stage = "analyst.voice.analyze";
    trace.stage_label = "声线分析";
    llm::ensure_trace(trace);
    OrderedJson vector = style_vector_from_reply(llm_.generate(rendered.prompt, config).content);
    // For a chapter of 5000 code points this records 5000 and 2000. The leading underscore
    // matters: compute_baseline leaves such keys out of its prompt.
    vector["_meta"] = {{"chapter_number", chapter_number},
                       {"content_length", text::code_point_length(content)},
                       {"snippet_length", text::code_point_length(snippet)}};
    {
      std::lock_guard lock(mu_);
      vectors_[cache_key] = vector;
    }
    VLOG_DEBUG(llm_voice_log(), "LLM 文风分析完成 novel={} ch={}", novel_id, chapter_number);
    return vector;
  } catch (const std::exception& e) {
    VLOG_WARN(llm_voice_log(), "LLM 文风分析失败 novel={} ch={}: {}", novel_id, chapter_number,
              e.what());
    // Nothing is cached on this path, so the next call for the chapter asks the model again.
    return neutral_style_vector();
  }
}

// No vectors give the default baseline, and fewer than kBaselineChapters give the simple one
// without a model call. Beyond that, an exception falls back to the simple baseline, while a reply
// without a readable object falls back to the default one.
OrderedJson LLMVoiceAnalysisService::compute_baseline(
    const std::string& novel_id, const std::vector<OrderedJson>& style_vectors) {
  if (style_vectors.empty()) return default_style_baseline();
  if (style_vectors.size() < static_cast<std::size_t>(VoiceDriftServiceImpl::kBaselineChapters)) {
    return simple_style_baseline(style_vectors);
  }
  try {
    // Keeps the last ten vectors: with 14, first is 4 and indices 4 to 13 are shown as 1 to 10.
    // The labels are positions in this window, not chapter numbers. The size test prevents the
    // unsigned subtraction from wrapping.
    const std::size_t first =
        style_vectors.size() > kBaselineVectors ? style_vectors.size() - kBaselineVectors : 0;
    std::vector<std::string> lines;
    for (std::size_t index = first; index < style_vectors.size(); ++index) {
      OrderedJson shown = OrderedJson::object();
      for (const auto& [key, value] : style_vectors[index].items()) {
        if (!text::starts_with(key, "_")) shown[key] = value;
      }
      lines.push_back("章节" + std::to_string(index - first + 1) + ": " + json_text::dump(shown));
    }
    const auto rendered =
        gateway_.render(infrastructure::prompts::VOICE_BASELINE_ANALYSIS_CONTRACT(),
                        OrderedJson{{"style_data", text::join(lines, "\n")}});
    const domain::GenerationConfig config =
        llm::generation_config_from_profile("voice_baseline_analysis");
    const std::string reply = text::strip(llm_.generate(rendered.prompt, config).content);
    std::optional<OrderedJson> object = parsed(reply);
    if (!object) {
      const std::size_t open = reply.find('{');
      // Searches for the last "}" because the expected object holds nested maps; stopping at the
      // first one, as style_vector_from_reply does, would cut it short.
      const std::size_t close = reply.rfind('}');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        object = parsed(reply.substr(open, close - open + 1));
      }
    }
    if (!object || !object->is_object()) return default_style_baseline();
    // A missing or non-object part becomes an empty object, so the result carries both keys.
    const auto map_or_empty = [&object](const char* key) {
      const auto found = object->find(key);
      return found != object->end() && found->is_object() ? *found : OrderedJson::object();
    };
    OrderedJson baseline = {{"baseline", map_or_empty("baseline")},
                            {"tolerance", map_or_empty("tolerance")}};
    VLOG_INFO(llm_voice_log(), "LLM 基准风格提取完成 novel={}", novel_id);
    return baseline;
  } catch (const std::exception& e) {
    VLOG_WARN(llm_voice_log(), "LLM 基准风格提取失败 novel={}: {}", novel_id, e.what());
    return simple_style_baseline(style_vectors);
  }
}

double LLMVoiceAnalysisService::compute_drift_score(const OrderedJson& style_vector,
                                                    const OrderedJson& baseline) const {
  return style_drift_score(style_vector, baseline);
}

}  // namespace vellumor::application
