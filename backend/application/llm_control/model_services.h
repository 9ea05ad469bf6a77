#pragma once

#include "application/llm_control/llm_control_service.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/llm/provider_factory.h"

namespace vellumor::application {

// The model services of one backend process: one control service, one
// provider factory over it and one dynamic model service over that factory,
// made together on first use (over the process's database) and kept for the
// life of the process. Every model call of the process goes through `llm()`.
class ModelServices {
 public:
  ModelServices();
  ModelServices(const ModelServices&) = delete;
  ModelServices& operator=(const ModelServices&) = delete;

  LLMControlService& control() { return control_; }
  llm::LLMProviderFactory& factory() { return factory_; }
  llm::DynamicLLMService& llm() { return llm_; }

 private:
  LLMControlService control_;
  llm::LLMProviderFactory factory_;
  llm::DynamicLLMService llm_;
};

// The process's model services, made on first use.
ModelServices& get_model_services();

// Shorthands of the container's accessors.
inline domain::LLMService& get_llm_service() { return get_model_services().llm(); }
inline LLMControlService& get_llm_control_service() { return get_model_services().control(); }
inline llm::LLMProviderFactory& get_llm_provider_factory() { return get_model_services().factory(); }

// On the graceful shutdown path: closes the cached provider's connections.
// Never throws.
void close_llm_service();

}  // namespace vellumor::application
