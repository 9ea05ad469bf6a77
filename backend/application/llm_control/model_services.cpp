#include "application/llm_control/model_services.h"

#include <atomic>

namespace vellumor::application {

namespace {
std::atomic<bool>& made() {
  static std::atomic<bool> value{false};
  return value;
}
}  // namespace

ModelServices::ModelServices() : factory_(control_), llm_(factory_) {}

ModelServices& get_model_services() {
  static ModelServices services;
  made() = true;
  return services;
}

void close_llm_service() {
  // Nothing to close when no model call was ever made.
  if (!made()) return;
  try {
    get_model_services().llm().aclose();
  } catch (...) {
  }
}

}  // namespace vellumor::application
