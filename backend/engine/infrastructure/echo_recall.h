#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/infrastructure/connection_handle.h"

namespace vellumor::persistence {
class SqliteConnection;
}

namespace vellumor::engine {

// Recalls early utterances of a character (`character_voice_samples`) and
// turns the earliest into an "echo" line for the T3 layer, so the
// character's growth is felt against what the character once said. Only the
// database path exists: it ignores the context and answers the earliest
// samples, each with relevance 0.5. A vector search by context waits for a
// store that can search voice samples.
//
// Nothing here throws: failures are logged and give an empty list, false or
// absent. Thread safety: any thread.
class EchoRecall {
 public:
  explicit EchoRecall(std::optional<ConnectionHandle> handle = std::nullopt);

  // Maps with chapter, content, relevance_score, earliest chapter first.
  std::vector<nlohmann::ordered_json> recall(const std::string& character_id,
                                             const std::string& context, int max_results = 3,
                                             persistence::SqliteConnection* held = nullptr);
  // Inserts the sample unless it is stored already; false without a handle.
  bool store_sample(const std::string& character_id, int chapter_number,
                    const std::string& content);
  // "[倒影召回] {name}看着眼前的场景，内心闪过第{chapter}章的自己——那时的TA说过：「{first 50}」",
  // or absent when no sample with content is found.
  std::optional<std::string> generate_echo_instruction(
      const std::string& character_id, const std::string& character_name,
      const std::string& context, persistence::SqliteConnection* held = nullptr);

 private:
  const std::optional<ConnectionHandle> handle_;
};

}  // namespace vellumor::engine
