#pragma once

#include <memory>
#include <utility>

#include "infrastructure/runtime/channel/frame_transport.h"

namespace vellumor::runtime {

// Two connected transports in one process: what one sends, the other
// receives, in order. Tests run the backend side and the worker side of the
// channel on threads of one process with it.
std::pair<std::unique_ptr<FrameTransport>, std::unique_ptr<FrameTransport>>
make_in_process_transport_pair();

}  // namespace vellumor::runtime
