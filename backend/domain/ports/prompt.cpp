#include "domain/ports/prompt.h"

#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {

Prompt::Prompt(std::string system, std::string user)
    : system_(std::move(system)), user_(std::move(user)) {
  if (text::is_blank(user_)) throw vellumor::text::InvalidArgument("User message cannot be empty");
  if (text::is_blank(system_)) throw vellumor::text::InvalidArgument("System message cannot be empty");
}

std::vector<ChatMessage> Prompt::to_messages() const {
  return {{"system", system_}, {"user", user_}};
}

}  // namespace vellumor::domain
