#pragma once

#include <string>
#include <vector>

namespace vellumor::domain {

// One entry of the chat-message form of a prompt.
struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// One request to a language model: a system instruction and a user message,
// both non-blank. Immutable.
class Prompt {
 public:
  // Throws std::invalid_argument "用户提示词渲染后为空，请填写用户提示词后再试" when `user` is
  // blank (checked first), then "系统提示词不能为空，请填写系统提示词后再试" when
  // `system` is blank.
  Prompt(std::string system, std::string user);

  const std::string& system() const { return system_; }
  const std::string& user() const { return user_; }

  // The system message, then the user message.
  std::vector<ChatMessage> to_messages() const;

 private:
  std::string system_;
  std::string user_;
};

}  // namespace vellumor::domain
