#pragma once

#include <vector>

#include "domain/ports/llm_service.h"
#include "infrastructure/llm/trace/trace_context.h"

// A model that notes the trace current at each call and answers through
// another model: what a span of that call would be filed under.
class TraceNotingModel : public vellumor::domain::LLMService {
 public:
  // `answers` must outlive this model.
  explicit TraceNotingModel(vellumor::domain::LLMService& answers) : answers_(answers) {}

  vellumor::domain::GenerationResult generate(
      const vellumor::domain::Prompt& prompt,
      const vellumor::domain::GenerationConfig& config) override {
    traces.push_back(vellumor::llm::get_current_trace());
    return answers_.generate(prompt, config);
  }
  void stream_generate(const vellumor::domain::Prompt& prompt,
                       const vellumor::domain::GenerationConfig& config,
                       const vellumor::domain::TextSink& sink) override {
    traces.push_back(vellumor::llm::get_current_trace());
    answers_.stream_generate(prompt, config, sink);
  }

  std::vector<vellumor::llm::TracePtr> traces;

 private:
  vellumor::domain::LLMService& answers_;
};
