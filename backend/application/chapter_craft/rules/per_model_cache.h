#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vellumor::application::chapter_craft::rules {

// The process's one `T` for `model_name` (letter case included), built from
// the name on first use. Thread-safe; entries live as long as the process.
template <typename T>
std::shared_ptr<const T> one_per_model_name(const std::string& model_name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const T>> built;  // guarded by mu
  std::lock_guard lock(mu);
  auto& entry = built[model_name];
  if (!entry) entry = std::make_shared<const T>(model_name);
  return entry;
}

}  // namespace vellumor::application::chapter_craft::rules
