#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellumor::infrastructure::prompts {

class CompiledTemplate;

// Everything a render needs from a stored template text, worked out once.
struct PreparedTemplate {
  std::shared_ptr<const CompiledTemplate> compiled;  // null when the text cannot be compiled
  std::string compile_error;                         // why, when `compiled` is null
  std::set<std::string> names;                       // variable names of the stored text
};

// Prepared templates keyed by their stored text (hashed), least recently used
// first out. Safe to call from any thread; the lock is not held while a
// template is built, so two threads may build the same text once each.
class TemplateCache {
 public:
  using Builder = std::function<PreparedTemplate(std::string_view text)>;

  // `capacity` entries at most; texts longer than `max_text_bytes` are built
  // every time and not kept.
  explicit TemplateCache(std::size_t capacity = 256, std::size_t max_text_bytes = 1024 * 1024);
  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  std::shared_ptr<const PreparedTemplate> get(std::string_view text, const Builder& build);

  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const PreparedTemplate> prepared;
    std::uint64_t last_used = 0;
  };

  const std::size_t capacity_;
  const std::size_t max_text_bytes_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace vellumor::infrastructure::prompts
