#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

// The optional local-AI extensions. This native build carries its own local
// vector index and embedder, so every extension is built in and nothing is
// ever downloaded or installed.
namespace vellumor::application {

inline constexpr const char* kInstallNotSupported = "本机版本不支持安装本地扩展";

// {"faiss", "numpy", "sentence_transformers", "all_installed"}.
nlohmann::ordered_json extension_availability();

// The availability plus `install_running` (always false) and an empty
// `install_progress`.
nlohmann::ordered_json extensions_status();

// The events of an installation request, in order: an "info" event saying
// this build installs nothing, then "done" with the availability.
std::vector<nlohmann::ordered_json> install_extension_events();

}  // namespace vellumor::application
