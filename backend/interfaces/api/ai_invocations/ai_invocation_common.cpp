/*
 * Turns failed session lookups and unusable generation settings into HTTP errors, and loads
 * sessions for the handlers. A lookup that finds nothing goes on to the retired totals, which
 * decide between 410 with a summary and a plain 404. Settings read from the request body fall back
 * to defaults member by member before the domain type checks them.
 */
#include <stdexcept>

#include <fmt/format.h>

#include "common/text/whole_message.h"
#include "interfaces/api/ai_invocations/ai_invocation_handlers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::ai_invocations {

http::HttpError refused(int status, const SessionRefusal& refusal, std::string_view variable) {
  std::string text = refusal.text;
  // Only the first "{}" is filled; a text without one goes out unchanged and `variable` is
  // ignored.
  if (const auto slot = text.find("{}"); slot != std::string::npos) text.replace(slot, 2, variable);
  return http::HttpError(status, std::move(text)).with_code(refusal.code);
}

namespace {

// A status not listed here is shown as it stands.
std::string outcome_words(const std::string& status) {
  if (status == "completed") return "已完成";
  if (status == "failed") return "失败";
  if (status == "cancelled") return "已取消";
  return status;
}

}  // namespace

http::HttpError missing_session(InvocationRepositories& repositories, const std::string& session_id,
                                const std::string& novel_id) {
  const auto totals = repositories.session.retired(session_id);
  // When the caller names a novel, totals of another novel count as not found, so their figures
  // are not shown; an empty `novel_id` skips this check.
  if (!totals || (!novel_id.empty() && totals->novel_id != novel_id))
    return refused(404, kSessionNotFound);
  const std::string where = totals->chapter_number > 0
                                ? fmt::format("第 {} 章", totals->chapter_number)
                                : std::string("章节之外");
  return http::HttpError(
             410,
             fmt::format(
                 "这次 AI 调用较早且已结束，单独的记录没有保留，只并入了这本书{}“{}”{}调用的统计："
                 "共 {} 次调用、{} 次生成、{} 个 token，用时 {:.0f} 秒（{} 至 "
                 "{}）。如需新的结果，请重新发起生成。",
                 where, totals->operation, outcome_words(totals->status), totals->sessions,
                 totals->attempts, totals->total_tokens, totals->seconds, totals->first_at,
                 totals->last_at))
      .with_code("invocation_session_folded");
}

domain::InvocationSession load_session_or_404(InvocationRepositories& repositories,
                                              const std::string& session_id, bool only_to_read) {
  auto session = repositories.session.get(session_id);
  if (!session) throw missing_session(repositories, session_id);
  // A session with trimmed snapshots is handed out only to callers that declare they just read;
  // others get a 409.
  if (session->trimmed_snapshots && !only_to_read)
    throw http::HttpError(409, kSnapshotNotKeptRefusal);
  return std::move(*session);
}

// A member that is absent or of the wrong type is ignored, not refused: "max_tokens": "500" is a
// string, so the default stays.
domain::GenerationConfig build_generation_config(const Json& config) {
  std::string model;
  int max_tokens = domain::kDefaultMaxOutputTokens;
  double temperature = 1.0;
  std::optional<nlohmann::ordered_json> response_format;
  if (config.is_object()) {
    if (const auto found = config.find("model"); found != config.end() && found->is_string())
      model = *found;
    if (const auto found = config.find("max_tokens"); found != config.end() && found->is_number()) {
      // Read as a 64-bit integer and capped before narrowing to int: 5000000000 becomes 1073741824
      // instead of wrapping, and -5 becomes -1.
      const auto requested = found->get<long long>();
      // Zero means "not set"; a negative budget is refused below.
      if (requested != 0)
        max_tokens = requested < 0 ? -1 : static_cast<int>(std::min<long long>(requested, 1 << 30));
    }
    if (const auto found = config.find("temperature");
        found != config.end() && found->is_number()) {
      temperature = found->get<double>();
    }
    if (const auto found = config.find("response_format");
        found != config.end() && !found->is_null()) {
      response_format = *found;
    }
  }
  // The constructor's invalid_argument is the request's error here, so it is answered as a 400
  // with its own text.
  try {
    return domain::GenerationConfig(model, max_tokens, temperature, response_format);
  } catch (const std::invalid_argument& error) {
    throw http::HttpError(400, vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::interfaces::ai_invocations
