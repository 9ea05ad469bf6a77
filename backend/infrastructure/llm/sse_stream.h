#pragma once

#include <functional>
#include <string_view>

#include "infrastructure/llm/http/http_client.h"

namespace vellumor::llm {

// Sends `request` through `client` and hands every server-sent event text of
// the answer to `on_event` as it completes; `on_event` returning false ends
// the transfer. When the body ends, text after the last blank line is handed
// over as one more event (servers that omit the final blank line still
// deliver their last event).
//
// Returns false when `on_event` stopped the stream, true when the body ended.
// Throws HttpStatusError for a status outside 2xx (with the whole error body),
// and whatever the client or `on_event` throws.
bool read_sse_stream(HttpClient& client, const HttpRequest& request,
                     const std::function<bool(std::string_view event)>& on_event);

}  // namespace vellumor::llm
