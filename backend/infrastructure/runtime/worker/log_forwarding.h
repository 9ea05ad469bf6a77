#pragma once

#include <chrono>
#include <memory>

#include "infrastructure/runtime/runtime_json.h"

// The worker writes no log file of its own: every record travels to the
// backend as a "log" frame and is logged there by the logger of the same name,
// so one process writes and rotates the file.
namespace vellumor::runtime {

class ChannelEndpoint;

// Worker: sends every record of every logger from now on over `endpoint`
// (records made while the channel is down are lost). Logging never waits for
// the channel: records are queued (at most 10000) and sent by a thread of
// their own. A later call only changes the endpoint.
void install_log_forwarding(std::weak_ptr<ChannelEndpoint> endpoint);

// Worker, before its channel closes: waits until every record queued so far
// has been handed to the channel, then stops forwarding (the endpoint is no
// longer held). False when the records were not all sent within `timeout`.
bool finish_log_forwarding(std::chrono::milliseconds timeout);

// Backend: logs a forwarded record through its logger, keeping its level,
// time and source location.
void relog_forwarded_record(const Json& frame);

}  // namespace vellumor::runtime
