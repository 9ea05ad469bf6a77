/*
 * Carries the worker's calls to the backend as JSON frames tagged by "k" and turns the frames
 * coming back into local effects. An untracked command is posted and forgotten; a tracked one
 * leaves a promise in tracked_ under a fresh id, which travels as "t" and returns in the
 * persist.done frame that fulfils it. Calling threads and the channel's reader share tracked_
 * under mu_. The constructor registers the handlers, so they are in place before start() runs the
 * channel.
 */
#include "infrastructure/runtime/worker/parent_link.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/queue/command_channel.h"
#include "infrastructure/runtime/channel/channel_endpoint.h"
#include "infrastructure/runtime/shared_state/shared_dict_service.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"

namespace vellumor::runtime {

namespace {

class ChannelStreamRelay final : public StreamRelay {
 public:
  explicit ChannelStreamRelay(ChannelEndpoint& endpoint) : endpoint_(endpoint) {}
  bool relay(StreamKind kind, const Json& message) override {
    Json frame = Json::object();
    frame["k"] = "stream";
    frame["kind"] = std::string(to_text(kind));
    frame["m"] = message;
    return endpoint_.post(frame);
  }

 private:
  // Not owned: the link that built the relay holds the endpoint, so a relay handed out must not be
  // used after the link is gone.
  ChannelEndpoint& endpoint_;
};

}  // namespace

// Adapts the link to the persistence interface, sending each command in its map form. It holds a
// plain reference: a shared_ptr to it does not keep the link alive.
class ParentLink::ChannelCommands final : public persistence::CommandChannel {
 public:
  explicit ChannelCommands(ParentLink& link) : link_(link) {}
  bool submit(persistence::PersistenceCommand command) override {
    return link_.submit_command(Json(command.to_dict()));
  }
  std::optional<std::future<persistence::CommandResult>> submit_tracked(
      persistence::PersistenceCommand command) override {
    return link_.submit_tracked(Json(command.to_dict()));
  }
  std::optional<std::size_t> outstanding() const override { return link_.outstanding(); }

 private:
  ParentLink& link_;
};

ParentLink::ParentLink(std::unique_ptr<FrameTransport> transport)
    : endpoint_(std::make_shared<ChannelEndpoint>(std::move(transport), "worker")) {
  dict_ = std::make_shared<RemoteSharedDict>(*endpoint_);
  relay_ = std::make_shared<ChannelStreamRelay>(*endpoint_);
  commands_ = std::make_shared<ChannelCommands>(*this);
  endpoint_->on_frame("ctl", [](const Json& frame) {
    deliver_control_signal(
        {frame.value("type", std::string()), frame.value("novel_id", std::string())});
  });
  endpoint_->on_frame("shutdown", [this](const Json&) { stop_event_.set(); });
  endpoint_->on_frame("persist.done", [this](const Json& frame) { on_persist_done(frame); });
  endpoint_->on_closed([this] {
    // Tracked commands fail before the stop event is set, so a thread woken by the event finds
    // their futures already fulfilled.
    fail_tracked("channel closed");
    stop_event_.set();
  });
}

// The reader's handlers use this link's members: it must have ended before
// they go.
ParentLink::~ParentLink() { endpoint_->close_and_join(); }

void ParentLink::start() { endpoint_->start(); }

void ParentLink::close() { endpoint_->close(); }

bool ParentLink::submit_command(const Json& command) {
  Json frame = Json::object();
  frame["k"] = "persist";
  frame["c"] = command;
  return endpoint_->post(frame);
}

std::optional<std::future<persistence::CommandResult>> ParentLink::submit_tracked(
    const Json& command) {
  const std::uint64_t id = next_tracking_id_.fetch_add(1);
  std::future<persistence::CommandResult> outcome;
  {
    std::lock_guard lock(mu_);
    // The promise is stored before the frame is sent: the answer may arrive on the reader thread
    // before post() returns, and on_persist_done drops an id it does not know.
    outcome = tracked_[id].get_future();
  }
  Json frame = Json::object();
  frame["k"] = "persist";
  frame["c"] = command;
  frame["t"] = id;
  // nullopt tells the caller the post was refused; a command lost after this point gives a future
  // with ok false instead.
  if (!endpoint_->post(frame)) {
    std::lock_guard lock(mu_);
    tracked_.erase(id);
    return std::nullopt;
  }
  // The channel may have ended between the post and now; its end fails what
  // is still tracked, this command included.
  if (!endpoint_->is_open()) fail_tracked("channel closed");
  return outcome;
}

std::optional<std::size_t> ParentLink::outstanding() {
  try {
    // The backend answers null when it has no count, which ends in nullopt just as a failed
    // request does.
    Json answer = endpoint_->request("persist.outstanding", Json::object());
    if (answer.is_number_unsigned() || answer.is_number_integer()) return answer.get<std::size_t>();
  } catch (const ChannelError&) {
    // The parent is gone or busy: the count is unknown, which the caller handles.
  }
  return std::nullopt;
}

void ParentLink::on_persist_done(const Json& frame) {
  // A frame without "t" reads as id 0, which matches nothing because ids start at 1.
  const auto id = frame.value("t", std::uint64_t{0});
  std::promise<persistence::CommandResult> promise;
  {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(id);
    if (it == tracked_.end()) return;
    // Once out of the map, the promise belongs to this call alone, so fail_tracked cannot set it a
    // second time, which would throw.
    promise = std::move(it->second);
    tracked_.erase(it);
  }
  persistence::CommandResult result{frame.value("ok", false), frame.value("e", std::string()),
                                    frame.value("code", 0)};
  if (auto rows = frame.find("rows"); rows != frame.end() && rows->is_array()) {
    for (const auto& row : *rows) result.rows.emplace_back(nlohmann::json(row));
  }
  promise.set_value(std::move(result));
}

void ParentLink::fail_tracked(const std::string& reason) {
  std::map<std::uint64_t, std::promise<persistence::CommandResult>> tracked;
  {
    std::lock_guard lock(mu_);
    // The swap empties the map, so when both the close handler and submit_tracked call this, each
    // promise is still set once.
    tracked.swap(tracked_);
  }
  for (auto& [id, promise] : tracked)
    promise.set_value(persistence::CommandResult{false, reason, 0});
}

}  // namespace vellumor::runtime
