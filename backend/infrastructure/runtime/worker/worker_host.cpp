/*
 * Serves the worker's frames on the backend side: shared dictionary requests, stream messages, log
 * records and persistence commands. Commands go to the persistence queue; one that needs a
 * follow-up also leaves its future in completions_, where a second thread waits for the result,
 * posts persist.done and runs the chapter hook. The channel's reader fills completions_ and the
 * completion thread empties it, both under mu_, with closing_ as the signal to end. start()
 * launches both sides; the destructor ends the reader first, then the completion thread.
 */
#include "infrastructure/runtime/worker/worker_host.h"

#include <nlohmann/json.hpp>

#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/queue/command_channel.h"
#include "infrastructure/runtime/channel/channel_endpoint.h"
#include "infrastructure/runtime/shared_state/shared_dict_service.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "infrastructure/runtime/worker/log_forwarding.h"

namespace vellumor::runtime {

namespace {

auto worker_host_log() {
  static auto log = logging::get_logger("infrastructure.runtime.worker_host");
  return log;
}

// Sent to the worker as the error text of a tracked command that could not be queued, with code 0
// because SQLite was not involved.
constexpr const char* kQueueNotReady = "持久化队列未就绪，写 SQL 未能入队";

// Builds the answer that ParentLink::on_persist_done reads, so the keys must match there. "rows"
// is left out when empty, and the worker then keeps an empty list.
Json done_frame(std::uint64_t tracking_id, const persistence::CommandResult& outcome) {
  Json frame = Json::object();
  frame["k"] = "persist.done";
  frame["t"] = tracking_id;
  frame["ok"] = outcome.ok;
  frame["e"] = outcome.error;
  frame["code"] = outcome.sqlite_code;
  // What the statement returned goes back to the worker's own waiter too.
  if (!outcome.rows.empty()) {
    Json rows = Json::array();
    for (const auto& row : outcome.rows) rows.push_back(Json(row));
    frame["rows"] = std::move(rows);
  }
  return frame;
}

// The novel and chapter of a chapter command, for the summary's reload;
// nullopt for every other command.
std::optional<WorkerHost::StoredChapter> chapter_of(
    const persistence::PersistenceCommand& command) {
  if (command.command_type != "upsert_chapter" && command.command_type != "update_chapter_status" &&
      command.command_type != "update_chapter_word_count") {
    return std::nullopt;
  }
  auto novel = command.payload.find("novel_id");
  if (novel == command.payload.end() || !novel->is_string()) return std::nullopt;
  WorkerHost::StoredChapter chapter{novel->get<std::string>(), std::nullopt};
  // A missing or non-integer number still yields a chapter: {"novel_id": "n1", "chapter_number":
  // 7} gives n1 and 7, while "7" as text gives n1 and nullopt.
  if (auto number = command.payload.find("chapter_number");
      number != command.payload.end() && number->is_number_integer()) {
    chapter.number = number->get<long long>();
  }
  return chapter;
}

}  // namespace

WorkerHost::WorkerHost(std::unique_ptr<FrameTransport> transport, std::shared_ptr<SharedDict> dict,
                       std::shared_ptr<persistence::CommandChannel> commands,
                       ChapterStoredHook on_chapter_stored)
    : dict_(std::move(dict)),
      commands_(std::move(commands)),
      on_chapter_stored_(std::move(on_chapter_stored)),
      endpoint_(std::make_unique<ChannelEndpoint>(std::move(transport), "backend")) {
  // The dictionary is dereferenced here, so it must not be null; commands_ may be, and is checked
  // at each use.
  serve_shared_dict(*endpoint_, *dict_);
  endpoint_->on_request("persist.outstanding", [this](const Json&) {
    // A null answer stands for an unknown count, which the worker turns back into nullopt.
    auto count = commands_ ? commands_->outstanding() : std::nullopt;
    return count ? Json(*count) : Json();
  });
  endpoint_->on_frame("persist", [this](const Json& frame) { on_persist(frame); });
  endpoint_->on_frame("stream", [](const Json& frame) {
    auto kind = stream_kind_from_text(frame.value("kind", std::string()));
    auto message = frame.find("m");
    // A message of a kind this side does not know, or without a body, is dropped.
    if (kind && message != frame.end()) streaming_bus().accept_relayed(*kind, *message);
  });
  endpoint_->on_frame("log", [](const Json& frame) { relog_forwarded_record(frame); });
  endpoint_->on_closed([] { VLOG_INFO(worker_host_log(), "守护进程通道已关闭"); });
}

WorkerHost::~WorkerHost() {
  close();
  // The reader's handlers use this host's members: it must have ended before
  // they go.
  endpoint_->close_and_join();
  // The completion thread posts through endpoint_, so it must end before the members are
  // destroyed. It is not joinable if start() was never called.
  if (completion_thread_.joinable()) completion_thread_.join();
}

void WorkerHost::start() {
  // Call start() once: assigning to a std::thread that is still joinable terminates the process.
  completion_thread_ = std::thread([this] { completion_loop(); });
  endpoint_->start();
}

// Runs as a channel handler, so it does not wait for the writer: a command with a follow-up is
// handed to completion_loop together with its future.
void WorkerHost::on_persist(const Json& frame) {
  auto map = frame.find("c");
  if (map == frame.end() || !map->is_object()) return;
  auto command = persistence::PersistenceCommand::from_dict(nlohmann::json(*map));
  std::optional<std::uint64_t> tracking_id;
  if (auto tracking = frame.find("t"); tracking != frame.end() && tracking->is_number_unsigned()) {
    tracking_id = tracking->get<std::uint64_t>();
  }
  // Read before the command is moved into the queue. Without a hook no chapter is noted, and an
  // untracked chapter command then takes the plain path below.
  std::optional<StoredChapter> chapter = on_chapter_stored_ ? chapter_of(command) : std::nullopt;

  if (!tracking_id && !chapter) {
    if (!commands_ || !commands_->submit(std::move(command))) {
      VLOG_WARN(worker_host_log(), "持久化队列未初始化，丢弃命令: {}",
                map->value("command_type", std::string()));
    }
    return;
  }
  std::optional<std::future<persistence::CommandResult>> outcome;
  // An untracked upsert_chapter also comes this way when a hook is set: its tracking_id stays
  // empty, so the hook runs but no persist.done is sent.
  if (commands_) outcome = commands_->submit_tracked(std::move(command));
  if (!outcome) {
    VLOG_WARN(worker_host_log(), "持久化队列未初始化，丢弃命令: {}",
              map->value("command_type", std::string()));
    // The worker already holds a future for this id, so the refusal must be answered or that
    // future would stay open until the channel ends.
    if (tracking_id)
      endpoint_->post(
          done_frame(*tracking_id, persistence::CommandResult{false, kQueueNotReady, 0}));
    return;
  }
  std::lock_guard lock(mu_);
  completions_.push_back({tracking_id, std::move(chapter), std::move(*outcome)});
  changed_.notify_all();
}

// Commands finish in queue order, so waiting for them one after another
// answers each as soon as it is done.
void WorkerHost::completion_loop() {
  while (true) {
    Completion next;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closing_ || !completions_.empty(); });
      // Closing alone does not end the loop while entries remain: those already finished are still
      // handled, and the first one not ready within 100 ms ends it.
      if (completions_.empty()) return;
      next = std::move(completions_.front());
      completions_.pop_front();
    }
    while (next.outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      std::lock_guard lock(mu_);
      if (closing_) return;  // the worker is gone; nobody waits for the answer
    }
    persistence::CommandResult outcome;
    try {
      // get() rethrows what the writer's side stored, such as a broken promise; it becomes a
      // failed result so that the worker still gets an answer.
      outcome = next.outcome.get();
    } catch (const std::exception& error) {
      outcome = persistence::CommandResult{false, error.what(), 0};
    }
    // The answer goes out before the hook runs, so the worker does not wait for the summary's
    // reload.
    if (next.tracking_id) endpoint_->post(done_frame(*next.tracking_id, outcome));
    if (next.chapter && outcome.ok) {
      // An exception leaving this thread's function would terminate the process, so a failed
      // reload is only logged.
      try {
        on_chapter_stored_(next.chapter->novel_id, next.chapter->number);
      } catch (const std::exception& error) {
        VLOG_WARN(worker_host_log(), "刷新章节摘要失败: {}, {}", next.chapter->novel_id,
                  error.what());
      }
    }
  }
}

bool WorkerHost::send_control(const ControlSignal& signal) {
  Json frame = Json::object();
  frame["k"] = "ctl";
  frame["type"] = signal.type;
  frame["novel_id"] = signal.novel_id;
  return endpoint_->post(frame);
}

// Only asks: the worker sets its stop event on arrival, and the channel stays open here.
// wait_closed() tells when it has ended.
bool WorkerHost::send_shutdown() {
  Json frame = Json::object();
  frame["k"] = "shutdown";
  return endpoint_->post(frame);
}

bool WorkerHost::wait_closed(std::chrono::milliseconds timeout) {
  return endpoint_->wait_closed(timeout);
}

void WorkerHost::close() {
  {
    // Setting the flag under mu_ keeps the completion thread from missing the wake-up between
    // testing its condition and going to sleep. The destructor calls close() again, which merely
    // repeats the setting.
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  endpoint_->close();
}

bool WorkerHost::is_open() const { return endpoint_->is_open(); }

}  // namespace vellumor::runtime
