#pragma once

#include <chrono>

namespace vellumor::http {

// Whether the process is answering requests: the server counts each request
// while its handler runs (an event stream only until its answer begins), so
// background work can tell a crowd of authors from a quiet moment.
//
// Thread safety: every call may come from any thread.
void note_request_started();
void note_request_finished();

// True when no request is being answered and none ended within `quiet`.
bool requests_quiet_for(std::chrono::milliseconds quiet);

}  // namespace vellumor::http
