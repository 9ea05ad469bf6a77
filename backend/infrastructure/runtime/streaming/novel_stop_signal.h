#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Per-novel stop flags of this process. The backend sends stop and start
// signals to the worker on the channel's control lane (never through the
// stream queue, whose readers would otherwise swallow them); the worker
// applies each signal to its flags the moment it arrives and keeps it in an
// inbox until its loops consume it. The worker's long steps test their
// novel's flag between units of work.
//
// Thread safety: every function may be called from any thread.
namespace vellumor::runtime {

inline constexpr std::string_view kAllNovels = "__all__";
inline constexpr std::string_view kStopSignal = "stop_signal";
inline constexpr std::string_view kStartSignal = "start_signal";
// The book was deleted: the worker stops it and drops what it keeps of it.
inline constexpr std::string_view kForgetSignal = "forget_signal";

struct ControlSignal {
  std::string type;      // kStopSignal, kStartSignal or kForgetSignal
  std::string novel_id;  // may be kAllNovels
};

// Creates the id's flag when needed and sets it (logged when it was clear).
void set_local_novel_stop(std::string_view novel_id);
// Clears an existing flag (logged); an id without a flag gets none.
void clear_local_novel_stop(std::string_view novel_id);
// True when the id has a set flag. "__all__" is not consulted.
bool is_novel_stopped(std::string_view novel_id);

// The backend's side: sends the signal to the worker (streaming_bus.h).
void publish_stop_signal(std::string_view novel_id);
void publish_start_signal(std::string_view novel_id);
void publish_forget_signal(std::string_view novel_id);

// Worker start: only logs that the module is ready.
void inject_novel_stop_events();

// Removes every flag whose id is not in `active_ids`, except "__all__".
std::size_t cleanup_stale_stop_signals(const std::set<std::string>& active_ids);
std::size_t get_stop_signal_count();
std::vector<std::string> get_all_stop_signal_ids();
std::size_t clear_all_stop_signals();

// A signal that reached this process: applied to the flags at once (stop
// sets, start clears) and kept in the inbox for consume_control_signals().
void deliver_control_signal(const ControlSignal& signal);

// The ids of deleted books whose forget signal reached this process since
// the last call (each once); their stop flags were set on arrival.
std::vector<std::string> take_forgotten_novels();

// How many start signals reached this process so far: the worker's wait
// between passes ends early when it grows.
std::uint64_t start_signals_received();

// Takes the inbox's signals for `novel_id` (any novel when nullopt), at most
// `limit`, oldest first; the others stay.
std::vector<ControlSignal> take_control_signals(std::optional<std::string_view> novel_id,
                                                std::size_t limit);

}  // namespace vellumor::runtime
