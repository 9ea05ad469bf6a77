#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/config/model_environment.h"

// The backend's settings record, rebuilt from the environment on every call,
// and the service constants.
namespace vellumor::interfaces {

inline constexpr std::string_view APP_RELEASE_VERSION = "1.0.2";
inline constexpr std::string_view BACKEND_BUILD_ID = "build-20260209-1200-c4d2";
inline constexpr std::string_view API_V1_PREFIX = "/api/v1";
inline constexpr std::string_view NOVELS_API_PREFIX = "/api/v1/novels";
inline constexpr std::string_view STATS_API_PREFIX = "/api/stats";

// Environment fall-back of the embedding configuration (the stored
// configuration wins wherever the database is available).
struct EmbeddingSettings {
  std::string service = "local";
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string model_path;
  bool use_gpu = true;

  static EmbeddingSettings from_env();
};

struct VectorStoreSettings {
  bool enabled = true;
  std::string store_type;
  std::string persist_directory;  // VECTOR_STORE_PATH, else "vectors" in the data folder
  bool legacy_qdrant_enabled = false;
  std::string qdrant_host = "localhost";
  std::string qdrant_port = "6333";
  std::optional<std::string> qdrant_api_key;

  bool use_qdrant() const { return store_type == "qdrant" || legacy_qdrant_enabled; }

  static VectorStoreSettings from_env();
};

struct BackendSettings {
  std::string release_version{APP_RELEASE_VERSION};
  std::string build_id{BACKEND_BUILD_ID};
  std::string api_v1_prefix{API_V1_PREFIX};
  std::string novels_api_prefix{NOVELS_API_PREFIX};
  std::string stats_api_prefix{STATS_API_PREFIX};
  std::string log_level = "INFO";              // raw LOG_LEVEL text, parsed by the logging set-up
  std::string log_file = "logs/vellumor.log";  // "" means no log file
  // Browser origins allowed to call the service. Without CORS_ORIGINS only the
  // desktop page's origin: a login-less loopback service must not answer any
  // web page (the service's own origin is always allowed by the HTTP layer).
  std::vector<std::string> cors_origins = default_cors_origins();
  bool disable_auto_daemon = false;
  std::filesystem::path frontend_dir = "frontend/dist";
  config::LLMEnvironmentSettings llm;
  EmbeddingSettings embedding;
  VectorStoreSettings vector_store;

  static std::vector<std::string> default_cors_origins();

  // `root` replaces the backend root for `frontend_dir`.
  static BackendSettings from_env(std::optional<std::filesystem::path> root = std::nullopt);
};

BackendSettings get_backend_settings();

// "/api/v1/bible/novels/<id>/bible/status".
std::string bible_generation_status_url(std::string_view novel_id);

// "/api/stats" followed by `path` with a leading "/" ensured.
std::string stats_api_url(std::string_view path);

}  // namespace vellumor::interfaces
