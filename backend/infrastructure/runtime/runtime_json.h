#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vellumor::runtime {

// Values of the shared state, the stream queue and the channel frames. Key
// order is kept: records such as the novel state and the status answers are
// read back by the user interface in the order they were written.
using Json = nlohmann::ordered_json;

}  // namespace vellumor::runtime
