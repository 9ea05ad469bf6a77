#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

// The optional local-AI extensions. This native build downloads and installs
// nothing: its local embedder is part of the program, and its local vector
// index is reported only when the build carries one.
namespace vellumor::application {

inline constexpr const char* kInstallNotSupported = "本机版本不支持安装本地扩展";
inline constexpr const char* kNothingToInstall =
    "本机版本无需安装扩展包：本地嵌入模型已内置于程序中";
inline constexpr const char* kNoLocalVectorIndex =
    "此版本尚未包含本地向量索引，本地向量检索暂不可用";

// What the build carries in place of each optional package.
struct BuiltInExtensions {
  bool local_embedder = false;      // the sentence-embedding and numeric parts
  bool local_vector_index = false;  // the vector-similarity index
};

// {"faiss", "numpy", "sentence_transformers", "all_installed"}.
nlohmann::ordered_json extension_availability(const BuiltInExtensions& built_in);

// The availability plus `install_running` (always false) and an empty
// `install_progress`.
nlohmann::ordered_json extensions_status(const BuiltInExtensions& built_in);

// The events of an installation request, in order: "info" saying nothing
// needs installing, "warn" when the vector index is missing, then "done"
// without success, since nothing was installed.
std::vector<nlohmann::ordered_json> install_extension_events(const BuiltInExtensions& built_in);

}  // namespace vellumor::application
