#include "application/llm_control/model_services.h"

namespace vellumor::application {

ModelServices::ModelServices() : factory_(control_), llm_(factory_) {}

void ModelServices::close() noexcept {
  try {
    llm_.aclose();
  } catch (...) {
    // Closing connections at exit may fail in any way; nothing depends on it.
  }
}

}  // namespace vellumor::application
