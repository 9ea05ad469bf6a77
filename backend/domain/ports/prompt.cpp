/*
 * Holds a system and a user text, both checked at construction, so the message list, system first,
 * has no blank entry. When both are blank, the user text is reported.
 */
#include "domain/ports/prompt.h"

#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {

Prompt::Prompt(std::string system, std::string user)
    : system_(std::move(system)), user_(std::move(user)) {
  if (text::is_blank(user_))
    throw vellumor::text::InvalidArgument("用户提示词渲染后为空，请填写用户提示词后再试");
  if (text::is_blank(system_))
    throw vellumor::text::InvalidArgument("系统提示词不能为空，请填写系统提示词后再试");
}

std::vector<ChatMessage> Prompt::to_messages() const {
  return {{"system", system_}, {"user", user_}};
}

}  // namespace vellumor::domain
