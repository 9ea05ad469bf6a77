#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/story_events/story_domain_event.h"

// The kernel's extension points: ports that infrastructure may implement and
// hand to the core. None has an implementation in this program yet; the
// trace port (trace_port.h) has the SQLite trace store. The kernel's
// GenerationConfig and GenerationResult are its own, apart from the domain's
// language-model types. Calls block (no event loop here).
namespace vellumor::engine {

inline constexpr const char* kKernelVersion = "3.0.0-alpha";

struct PromptValue {
  std::string system;
  std::string user;
};

struct GenerationConfig {
  int max_tokens = 4000;
  double temperature = 0.85;
  double top_p = 0.95;
  std::vector<std::string> stop_sequences;
};

struct GenerationResult {
  std::string content;
  int token_count = 0;
  std::string finish_reason = "stop";
};

class LLMPort {
 public:
  virtual ~LLMPort() = default;
  virtual GenerationResult generate(const PromptValue& prompt, const GenerationConfig& config) = 0;
};

// Collections of maps under text keys.
class PersistencePort {
 public:
  using Map = nlohmann::ordered_json;
  virtual ~PersistencePort() = default;
  // Returns the key.
  virtual std::string save(const std::string& collection, const std::string& key,
                           const Map& data) = 0;
  virtual std::optional<Map> load(const std::string& collection, const std::string& key) = 0;
  virtual std::vector<Map> list_items(const std::string& collection,
                                      const Map& filters = Map::object(), int limit = 50) = 0;
  // True when something was deleted.
  virtual bool delete_(const std::string& collection, const std::string& key) = 0;
};

class EventPort {
 public:
  using Handler = std::function<void(const domain::StoryDomainEvent&)>;
  virtual ~EventPort() = default;
  virtual void publish(const domain::StoryDomainEvent& event) = 0;
  virtual void subscribe(const std::string& event_type, Handler handler) = 0;
};

}  // namespace vellumor::engine
