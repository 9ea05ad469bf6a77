/*
 * Turns a text into a vector by arithmetic alone: the text is folded and framed by boundary marks,
 * runs of one to three code points are hashed, and each hash picks a slot and a sign. Batches take
 * the same path text by text. A change to the folding, the hash or the weights changes the
 * vectors, so those stored earlier would no longer compare with new ones.
 */
#include "infrastructure/llm/embeddings/local_embedding_service.h"

#include <cmath>
#include <cstdint>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

namespace {

auto local_embedding_service_log() {
  static auto instance = logging::get_logger("llm.embedding");
  return instance;
}

// Marks the start and end of the text, so edge n-grams differ from inner ones.
constexpr char32_t kBoundary = 0x0002;

// FNV-1a, 64 bits: stable across platforms and runs (std::hash is neither).
std::uint64_t fnv1a(const std::u32string& gram, std::size_t begin, std::size_t length) {
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](std::uint8_t byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  // The length goes in first, so grams of different lengths start from different states.
  mix(static_cast<std::uint8_t>(length));
  for (std::size_t index = begin; index < begin + length; ++index) {
    char32_t code_point = gram[index];
    // Shifts take the bytes lowest first whatever the machine's byte order: U+4E2D feeds 2D, 4E,
    // 00, 00.
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(code_point >> shift));
  }
  return hash;
}

// " A  b " becomes mark, a, space, b, mark: outer white space goes and inner runs shrink to one
// space.
std::u32string normalised_code_points(std::string_view text) {
  std::u32string folded = text::to_u32(text::casefold(text));
  std::u32string result;
  result.push_back(kBoundary);
  bool last_space = false;
  for (char32_t code_point : folded) {
    if (text::is_space(code_point)) {
      if (!last_space && result.size() > 1) result.push_back(U' ');
      last_space = true;
      continue;
    }
    last_space = false;
    result.push_back(code_point);
  }
  if (result.size() > 1 && result.back() == U' ') result.pop_back();
  result.push_back(kBoundary);
  return result;
}

}  // namespace

LocalEmbeddingService::LocalEmbeddingService(std::string model_name, bool)
    : model_name_(std::move(model_name)) {
  config::configure_huggingface_process_environment();
  if (text::is_blank(model_name_)) model_name_ = env::trimmed("EMBEDDING_MODEL_PATH");
  if (model_name_.empty()) model_name_ = "hashed-char-ngrams";
  VLOG_INFO(local_embedding_service_log(),
            "Loaded local embedding model: {}, dimension: {}, device: cpu", model_name_,
            kDimension);
}

domain::EmbeddingVector LocalEmbeddingService::embed(std::string_view text) {
  domain::EmbeddingVector vector(kDimension, 0.0);
  // Must come before the folding: a blank text would leave two adjacent marks, whose 2-gram would
  // give a non-zero vector.
  if (text::is_blank(text)) return vector;
  const std::u32string code_points = normalised_code_points(text);
  for (std::size_t length = 1; length <= 3; ++length) {
    if (code_points.size() < length) break;
    for (std::size_t begin = 0; begin + length <= code_points.size(); ++begin) {
      // Lone boundary marks and blanks carry no wording.
      if (length == 1 && (code_points[begin] == kBoundary || code_points[begin] == U' ')) continue;
      const std::uint64_t hash = fnv1a(code_points, begin, length);
      const auto bucket = static_cast<std::size_t>(hash % kDimension);
      // The top bit gives the sign, so grams that collide in a slot can cancel instead of always
      // adding up.
      const double sign = (hash >> 63) != 0 ? -1.0 : 1.0;
      // Longer grams weigh more: "ab" adds two 1-grams of weight 1, three 2-grams of weight 2 and
      // two 3-grams of weight 3.
      vector[bucket] += sign * static_cast<double>(length);
    }
  }
  double norm = 0.0;
  for (double value : vector) norm += value * value;
  // Contributions can cancel to zero, and dividing by that norm would yield NaN.
  if (norm > 0.0) {
    norm = std::sqrt(norm);
    for (double& value : vector) value /= norm;
  }
  return vector;
}

std::vector<domain::EmbeddingVector> LocalEmbeddingService::embed_batch(
    const std::vector<std::string>& texts) {
  std::vector<domain::EmbeddingVector> vectors;
  vectors.reserve(texts.size());
  for (const auto& text : texts) vectors.push_back(embed(text));
  return vectors;
}

}  // namespace vellumor::llm
