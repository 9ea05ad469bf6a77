#pragma once

#include <memory>
#include <string>

#include "domain/ports/embedding_service.h"

namespace vellumor::application {

class EmbeddingConfigService;

// A new embedding service built from the embedding settings, or null when
// vector features are off for this request: the vector store is switched off
// (VECTOR_STORE_ENABLED), mode "openai" lacks a key or a model, or the
// construction fails (each logged as a warning). When the settings row
// cannot be read, the embedding environment variables stand in. Any mode but
// "openai" gives the built-in local embedder, which needs no model files, and
// so does mode "openai" without any key (logged once); a key makes it the
// remote service.
std::unique_ptr<domain::EmbeddingService> make_embedding_service(EmbeddingConfigService& settings);

// Which embedder `make_embedding_service` gives now, for the settings screen.
inline constexpr const char* kEmbedderOpenAI = "openai";
inline constexpr const char* kEmbedderLocal = "local";
inline constexpr const char* kEmbedderLocalFallback =
    "local_fallback";  // mode "openai" without a key
inline constexpr const char* kEmbedderOff =
    "off";  // vector features off or the remote model unnamed
std::string active_embedder(EmbeddingConfigService& settings);
// What decides the vectors `make_embedding_service` gives now: "off", "local"
// (the built-in embedder, chosen or standing in for a missing key), or the
// remote model and its address. Two equal identities embed alike, so an
// index built under one serves queries under the other. The address may
// carry credentials: compare identities, never log them.
std::string embedder_identity(EmbeddingConfigService& settings);
// Over the process's settings service.
std::unique_ptr<domain::EmbeddingService> make_embedding_service();

}  // namespace vellumor::application
