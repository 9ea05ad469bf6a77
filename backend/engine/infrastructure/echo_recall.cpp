/*
 * Reads a character's earliest stored utterances, adds new ones, and words the earliest as one
 * line of prompt text. The line is built from a recall of a single sample, so both paths share the
 * same query and the same error handling. Without a handle the reads find nothing and storing
 * reports false. A caller already holding a connection can pass it in for the reads.
 */
#include "engine/infrastructure/echo_recall.h"

#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/kernel_character_rows.h"

namespace vellumor::engine {

namespace {

constexpr std::size_t kEchoQuoteChars = 50;
constexpr double kDatabaseRelevance = 0.5;

auto echo_recall_log() {
  static auto instance = logging::get_logger("engine.echo_recall");
  return instance;
}

}  // namespace

EchoRecall::EchoRecall(std::optional<ConnectionHandle> handle) : handle_(std::move(handle)) {}

std::vector<nlohmann::ordered_json> EchoRecall::recall(const std::string& character_id,
                                                       const std::string& context, int max_results,
                                                       persistence::SqliteConnection* held) {
  std::vector<nlohmann::ordered_json> results;
  if (!handle_) return results;
  try {
    auto read = [&](persistence::SqliteConnection& connection) {
      return persistence::earliest_voice_samples(connection, character_id, max_results);
    };
    // The caller's connection is used when given, so a pool is not asked for a second one
    // meanwhile. Otherwise the borrowed temporary lives until the end of this statement, which
    // covers the read.
    const auto rows = held != nullptr ? read(*held) : read(*handle_->get_connection());
    for (const auto& row : rows) {
      // Content that is not a string becomes "", so the typed read in generate_echo_instruction,
      // which has no try block, cannot fail on it.
      results.push_back(
          {{"chapter", row["chapter_number"]},
           {"content", row["content"].is_string() ? row["content"] : nlohmann::json("")},
           {"relevance_score", kDatabaseRelevance}});
    }
  } catch (const std::exception& error) {
    VLOG_WARN(echo_recall_log(), "DB检索失败: {}", error.what());
  }
  return results;
}

bool EchoRecall::store_sample(const std::string& character_id, int chapter_number,
                              const std::string& content) {
  if (!handle_) return false;
  try {
    auto connection = handle_->get_connection();
    persistence::add_voice_sample(*connection, character_id, chapter_number, content);
    // The loan does not commit by itself. If the insert throws, unwinding rolls back before the
    // handler logs.
    connection->commit();
    return true;
  } catch (const std::exception& error) {
    VLOG_ERROR(echo_recall_log(), "存储发言样本失败: {}", error.what());
    return false;
  }
}

std::optional<std::string> EchoRecall::generate_echo_instruction(
    const std::string& character_id, const std::string& character_name, const std::string& context,
    persistence::SqliteConnection* held) {
  const auto results = recall(character_id, context, 1, held);
  if (results.empty()) return std::nullopt;
  const auto& result = results.front();
  std::string chapter = "?";
  // A chapter number such as 3 is printed as "3"; a null one leaves the "?".
  if (result.contains("chapter") && !result["chapter"].is_null()) {
    chapter = result["chapter"].is_string() ? result["chapter"].get<std::string>()
                                            : result["chapter"].dump();
  }
  const std::string content = result.value("content", "");
  if (content.empty()) return std::nullopt;
  return "[倒影召回] " + character_name + "看着眼前的场景，内心闪过第" + chapter +
         "章的自己——那时的TA说过：「" + text::head(content, kEchoQuoteChars) + "」";
}

}  // namespace vellumor::engine
