/*
 * Turns environment variables into plain settings records and builds two kinds of API path.
 * BackendSettings::from_env gathers the logging, origin and worker switches itself and takes the
 * model, embedding and vector store parts from their own readers. Nothing is cached here, so two
 * calls can differ if the environment changed between them.
 */
#include "interfaces/settings.h"

#include "common/app_identity.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/config/paths.h"

namespace vellumor::interfaces {

EmbeddingSettings EmbeddingSettings::from_env() {
  auto view = config::EmbeddingEnvironmentSettings::from_env();
  // Filled by position: the order must follow the field declarations, since swapping two strings
  // would still compile.
  return {view.service, view.api_key, view.base_url, view.model, view.model_path, view.use_gpu};
}

VectorStoreSettings VectorStoreSettings::from_env() {
  auto view = config::VectorStoreEnvironmentSettings::from_env();
  return {view.enabled,     view.store_type,  view.persist_directory, view.legacy_qdrant_enabled,
          view.qdrant_host, view.qdrant_port, view.qdrant_api_key};
}

std::vector<std::string> BackendSettings::default_cors_origins() {
  return {std::string(kDesktopOrigin)};
}

BackendSettings BackendSettings::from_env(std::optional<std::filesystem::path> root) {
  BackendSettings s;
  s.log_level = env::get_or("LOG_LEVEL", "INFO");
  s.log_file = env::get_or("LOG_FILE", "logs/vellumor.log");
  std::vector<std::string> origins;
  // Blank items are dropped, so "a, ,b" gives the origins a and b, and a value of only commas
  // keeps the default list.
  for (const auto& item : text::split(env::get_or("CORS_ORIGINS", ""), ",")) {
    std::string origin = text::strip(item);
    if (!origin.empty()) origins.push_back(origin);
  }
  if (!origins.empty()) s.cors_origins = origins;
  std::string daemon = text::ascii_lower(env::get_or("DISABLE_AUTO_DAEMON", ""));
  // Case does not matter, but other words such as "on" leave the worker enabled.
  s.disable_auto_daemon = daemon == "1" || daemon == "true" || daemon == "yes";
  s.frontend_dir = (root ? *root : paths::backend_root()) / "frontend" / "dist";
  s.llm = config::LLMEnvironmentSettings::from_env();
  s.embedding = EmbeddingSettings::from_env();
  s.vector_store = VectorStoreSettings::from_env();
  return s;
}

BackendSettings get_backend_settings() { return BackendSettings::from_env(); }

std::string bible_generation_status_url(std::string_view novel_id) {
  // Appended piece by piece: a chain of + on temporaries draws a false
  // out-of-bounds warning from the optimiser.
  std::string url(API_V1_PREFIX);
  url += "/bible/novels/";
  url += novel_id;
  url += "/bible/status";
  return url;
}

std::string stats_api_url(std::string_view path) {
  std::string url(STATS_API_PREFIX);
  // An empty path gives the bare prefix without a trailing slash; "x" and "/x" both give
  // "/api/stats/x".
  if (path.empty()) return url;
  if (path.front() != '/') url.push_back('/');
  url.append(path);
  return url;
}

}  // namespace vellumor::interfaces
