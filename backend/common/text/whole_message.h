#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

// An exception's what() is a C string: it ends at the first NUL. A message
// that names a client's value ("evil\0x" as a book id, a node type with a
// NUL inside) would reach the client, and the log, cut short. Errors built
// from such values keep their whole text beside what(), and error_text reads
// it back wherever a message is passed on.
namespace vellumor::text {

// The whole text of an error, NULs included.
class WholeMessage {
 public:
  explicit WholeMessage(std::string message) : message_(std::move(message)) {}
  WholeMessage(const WholeMessage&) = default;
  WholeMessage& operator=(const WholeMessage&) = default;
  virtual ~WholeMessage() = default;

  const std::string& whole_message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A standard error that keeps its whole message; catch it as `Standard`.
//   throw text::InvalidArgument("Invalid node_type: " + node_type);
template <typename Standard>
class WholeError : public Standard, public WholeMessage {
 public:
  explicit WholeError(const std::string& message) : Standard(message), WholeMessage(message) {}
};

using RuntimeError = WholeError<std::runtime_error>;
using InvalidArgument = WholeError<std::invalid_argument>;
using OutOfRange = WholeError<std::out_of_range>;

// The whole message of `error` when it keeps one, else its what().
std::string error_text(const std::exception& error);

}  // namespace vellumor::text
