#pragma once

#include <memory>

#include "infrastructure/runtime/runtime_json.h"

// The worker writes no log file of its own: every record travels to the
// backend as a "log" frame and is logged there by the logger of the same name,
// so one process writes and rotates the file.
namespace vellumor::runtime {

class ChannelEndpoint;

// Worker: sends every record of every logger from now on over `endpoint`
// (records made while the channel is down are lost). Install once per process.
void install_log_forwarding(std::weak_ptr<ChannelEndpoint> endpoint);

// Backend: logs a forwarded record through its logger, keeping its level,
// time and source location.
void relog_forwarded_record(const Json& frame);

}  // namespace vellumor::runtime
