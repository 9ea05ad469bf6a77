#include "infrastructure/llm/sse_stream.h"

#include "common/text/unicode.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/sse_reader.h"

namespace vellumor::llm {

bool read_sse_stream(HttpClient& client, const HttpRequest& request,
                     const std::function<bool(std::string_view event)>& on_event) {
  SseReader reader;
  auto response = client.stream(request, [&](std::string_view piece) {
    reader.feed(piece);
    while (auto event = reader.next_event()) {
      if (!on_event(*event)) return false;
    }
    return true;
  });
  if (response.stopped) return false;
  if (response.status < 200 || response.status >= 300)
    throw HttpStatusError(response.status, response.body);
  std::string rest = reader.take_rest();
  if (!text::is_blank(rest) && !on_event(rest)) return false;
  return true;
}

}  // namespace vellumor::llm
