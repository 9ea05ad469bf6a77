#include "application/system/local_extensions.h"

#include <nlohmann/json.hpp>

namespace vellumor::application {

nlohmann::ordered_json extension_availability() {
  nlohmann::ordered_json availability;
  availability["faiss"] = true;
  availability["numpy"] = true;
  availability["sentence_transformers"] = true;
  availability["all_installed"] = true;
  return availability;
}

nlohmann::ordered_json extensions_status() {
  nlohmann::ordered_json status = extension_availability();
  status["install_running"] = false;
  status["install_progress"] = "";
  return status;
}

std::vector<nlohmann::ordered_json> install_extension_events() {
  nlohmann::ordered_json info;
  info["type"] = "info";
  info["message"] = kInstallNotSupported;
  nlohmann::ordered_json done;
  done["type"] = "done";
  done["message"] = kInstallNotSupported;
  done["success"] = true;
  done["installed"] = extension_availability();
  return {info, done};
}

}  // namespace vellumor::application
