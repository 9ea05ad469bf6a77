#include "infrastructure/llm/sse_reader.h"

#include "common/text/unicode.h"

namespace vellumor::llm {

void SseReader::feed(std::string_view piece) {
  if (!pending_cr_ && piece.find('\r') == std::string_view::npos) {
    buffer_.append(piece);
    return;
  }
  buffer_.reserve(buffer_.size() + piece.size());
  for (char c : piece) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        buffer_.push_back('\n');
        continue;
      }
      buffer_.push_back('\r');
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else {
      buffer_.push_back(c);
    }
  }
}

std::optional<std::string> SseReader::next_event() {
  auto end = buffer_.find("\n\n", start_);
  if (end == std::string::npos) {
    // Keep the unparsed remainder only: a long stream must not grow the buffer.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  std::string event = buffer_.substr(start_, end - start_);
  start_ = end + 2;
  return event;
}

std::string SseReader::take_rest() {
  std::string rest = buffer_.substr(start_);
  if (pending_cr_) rest.push_back('\r');
  buffer_.clear();
  start_ = 0;
  pending_cr_ = false;
  return rest;
}

namespace {

template <typename Visit>
void for_each_line(std::string_view event, Visit visit) {
  std::size_t begin = 0;
  while (begin <= event.size()) {
    auto end = event.find('\n', begin);
    if (end == std::string_view::npos) end = event.size();
    std::string_view line = event.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
    begin = end + 1;
  }
}

}  // namespace

std::vector<std::string> sse_data_lines(std::string_view event) {
  std::vector<std::string> lines;
  for_each_line(event, [&](std::string_view line) {
    std::string trimmed = text::lstrip(line);
    if (trimmed.starts_with("data:"))
      lines.push_back(text::strip(std::string_view(trimmed).substr(5)));
    return true;
  });
  return lines;
}

std::string sse_event_name(std::string_view event) {
  std::string name;
  for_each_line(event, [&](std::string_view line) {
    if (line.starts_with("event:")) {
      name = text::strip(line.substr(6));
      return false;
    }
    return true;
  });
  return name;
}

}  // namespace vellumor::llm
