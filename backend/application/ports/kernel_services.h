#pragma once

// The story engine kernel's services that the providers hand out.
namespace vellumor::application::ports {

// The rule-based quality check of a chapter's prose.
class QualityGuardrail {
 public:
  virtual ~QualityGuardrail() = default;
};

}  // namespace vellumor::application::ports
