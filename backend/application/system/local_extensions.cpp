/*
 * Answers questions about the local extensions from two build flags alone; an installation request
 * gets a fixed series of events and changes nothing.
 */
#include "application/system/local_extensions.h"

#include <nlohmann/json.hpp>

namespace vellumor::application {

namespace {

nlohmann::ordered_json event(const char* type, const char* message) {
  nlohmann::ordered_json item;
  item["type"] = type;
  item["message"] = message;
  return item;
}

}  // namespace

nlohmann::ordered_json extension_availability(const BuiltInExtensions& built_in) {
  nlohmann::ordered_json availability;
  availability["faiss"] = built_in.local_vector_index;
  // One flag answers for both packages. With only the embedder built in, faiss is false, these two
  // are true and all_installed is false.
  availability["numpy"] = built_in.local_embedder;
  availability["sentence_transformers"] = built_in.local_embedder;
  availability["all_installed"] = built_in.local_vector_index && built_in.local_embedder;
  return availability;
}

nlohmann::ordered_json extensions_status(const BuiltInExtensions& built_in) {
  // Starts from the availability map, so its keys come first and a key added there shows up here
  // too.
  nlohmann::ordered_json status = extension_availability(built_in);
  status["install_running"] = false;
  status["install_progress"] = "";
  return status;
}

std::vector<nlohmann::ordered_json> install_extension_events(const BuiltInExtensions& built_in) {
  std::vector<nlohmann::ordered_json> events{event("info", kNothingToInstall)};
  // With the index the events are info, done; without it they are info, warn, done.
  if (!built_in.local_vector_index) events.push_back(event("warn", kNoLocalVectorIndex));
  nlohmann::ordered_json done = event("done", kInstallNotSupported);
  done["success"] = false;
  events.push_back(std::move(done));
  return events;
}

}  // namespace vellumor::application
