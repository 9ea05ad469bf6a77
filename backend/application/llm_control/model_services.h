#pragma once

#include "application/llm_control/llm_control_service.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/llm/provider_factory.h"

namespace vellumor::application {

// The model services of one backend process: one control service, one
// provider factory over it and one dynamic model service over that factory,
// made together (over the process's database). The composition root owns
// them and hands them out under shared ownership, so a holder keeps them
// alive across a reset.
class ModelServices {
 public:
  ModelServices();
  ModelServices(const ModelServices&) = delete;
  ModelServices& operator=(const ModelServices&) = delete;

  LLMControlService& control() { return control_; }
  llm::LLMProviderFactory& factory() { return factory_; }
  llm::DynamicLLMService& llm() { return llm_; }

  // On the graceful shutdown path: closes the cached provider's
  // connections. Never throws.
  void close() noexcept;

 private:
  LLMControlService control_;
  llm::LLMProviderFactory factory_;
  llm::DynamicLLMService llm_;
};

}  // namespace vellumor::application
