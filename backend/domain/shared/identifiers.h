#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Identifier values of the domain. Each wraps one text, is compared and hashed
// by that text and never converts implicitly from or to a plain string, so an
// id of one kind cannot be passed where another kind is expected.
namespace vellumor::domain {

// Identity of a book; the most widely used id of the backend.
class NovelId {
 public:
  // Throws std::invalid_argument "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试"
  // for an empty or blank text. The text is kept as given, surrounding blanks included.
  explicit NovelId(std::string value);

  const std::string& value() const { return value_; }
  const std::string& str() const { return value_; }
  bool operator==(const NovelId&) const = default;

 private:
  std::string value_;
};

// Identity of a chapter row; by convention also the id of its node in the
// story structure tree.
class ChapterId {
 public:
  // Throws std::invalid_argument "章节编号为空：请求没有指明是哪一章，请刷新页面后重新打开该章再试"
  // for an empty or blank text.
  explicit ChapterId(std::string value);

  const std::string& value() const { return value_; }
  const std::string& str() const { return value_; }
  bool operator==(const ChapterId&) const = default;

 private:
  std::string value_;
};

// Identity of a character, shared by the bible, the cast graph, the unified
// character store and the story engine.
class CharacterId {
 public:
  // Throws std::invalid_argument
  // "角色编号为空：请求没有指明是哪个角色，请刷新页面后重新选择该角色再试" for an empty or blank
  // text.
  explicit CharacterId(std::string value);

  // A fresh id whose text is a random UUID.
  static CharacterId generate();

  const std::string& value() const { return value_; }
  const std::string& str() const { return value_; }
  bool operator==(const CharacterId&) const = default;

 private:
  std::string value_;
};

}  // namespace vellumor::domain

template <>
struct std::hash<vellumor::domain::NovelId> {
  std::size_t operator()(const vellumor::domain::NovelId& id) const {
    return std::hash<std::string>{}(id.value());
  }
};

template <>
struct std::hash<vellumor::domain::ChapterId> {
  std::size_t operator()(const vellumor::domain::ChapterId& id) const {
    return std::hash<std::string>{}(id.value());
  }
};

template <>
struct std::hash<vellumor::domain::CharacterId> {
  std::size_t operator()(const vellumor::domain::CharacterId& id) const {
    return std::hash<std::string>{}(id.value());
  }
};
