#include "interfaces/api/planning/act_chapters_stream.h"

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/http/response.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 400ms;
constexpr auto kChapterPause = 45ms;

bool send_error(http::EventSink& sink, const std::string& message) {
  return sink.event("error", Json{{"message", message}});
}

// Sends the part of the act's model text not yet sent.
bool send_new_tail(http::EventSink& sink, const std::string& act_id, std::size_t& sent) {
  const std::string text = application::get_act_chapters_llm_stream(act_id);
  if (text.size() <= sent) return true;
  const std::string tail = text.substr(sent);
  sent = text.size();
  return sink.event("chunk", Json{{"text", tail}});
}

std::string failure_text(const Json& answer) {
  for (const char* key : {"error", "parse_error"}) {
    const auto it = answer.find(key);
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "幕级规划失败";
}

}  // namespace

void stream_act_chapters(http::EventSink& sink, const std::string& act_id, std::optional<int> chapter_count) {
  int expected = 0;
  try {
    expected = providers::get_continuous_planning_service()->resolve_act_planning_chapter_count(act_id, chapter_count);
  } catch (const std::exception& error) {
    send_error(sink, error.what());
    return;
  }
  if (!sink.event("status", Json{{"phase", "start"},
                                 {"message", "正在初始化本幕章节规划…"},
                                 {"percent", 0},
                                 {"expected_chapters", expected}})) {
    return;
  }

  // A service of its own: one instance is never shared between threads.
  std::future<Json> task = std::async(std::launch::async, [act_id, chapter_count] {
    return providers::get_continuous_planning_service()->plan_act_chapters(act_id, chapter_count);
  });

  std::size_t sent = 0;
  bool open = true;
  int cycle = 0;
  while (task.wait_for(kPollInterval) != std::future_status::ready) {
    if (!open) continue;  // the client left: only wait for the task
    ++cycle;
    open = send_new_tail(sink, act_id, sent) &&
           sink.event("status", Json{{"phase", "generating"},
                                     {"message", "正在生成本幕章节大纲（调用 AI）…"},
                                     {"expected_chapters", expected},
                                     {"percent", 8 + 3 * (cycle % 10)}});
  }
  if (!open || !send_new_tail(sink, act_id, sent)) return;

  Json answer;
  try {
    answer = task.get();
  } catch (const std::exception& error) {
    VLOG_WARN(logging::get_logger("api.planning"), "act chapter stream failed act={}: {}",
              act_id, error.what());
    send_error(sink, std::string("生成失败：") + error.what());
    return;
  }
  if (answer.value("success", false) != true) {
    send_error(sink, failure_text(answer));
    return;
  }

  const Json chapters = answer.contains("chapters") && answer["chapters"].is_array() ? answer["chapters"]
                                                                                     : Json::array();
  if (!sink.event("status", Json{{"phase", "streaming"},
                                 {"message", "正在呈现章节骨架…"},
                                 {"percent", 94},
                                 {"expected_chapters", chapters.empty() ? expected : static_cast<int>(chapters.size())}})) {
    return;
  }
  for (std::size_t index = 0; index < chapters.size(); ++index) {
    Json frame{{"index", index}};
    if (chapters[index].is_object()) {
      for (const auto& [key, value] : chapters[index].items()) frame[key] = value;
    }
    if (!sink.event("chapter", frame)) return;
    std::this_thread::sleep_for(kChapterPause);
  }
  const auto answered_id = answer.find("act_id");
  sink.event("done", Json{{"success", true},
                          {"act_id", answered_id != answer.end() && answered_id->is_string() ? *answered_id : Json(act_id)},
                          {"chapters", chapters}});
}

}  // namespace vellumor::interfaces
