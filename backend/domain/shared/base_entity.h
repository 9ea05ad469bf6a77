#pragma once

#include <cstddef>
#include <string>

#include "domain/shared/clock.h"

namespace vellumor::domain {

// Base of the domain's entities: identity plus two UTC time stamps. Entities
// are equal when their ids are equal, whatever their concrete kinds: a novel
// and a chapter that happen to share an id compare equal and hash alike.
class BaseEntity {
 public:
  // Both time stamps start at the same current UTC instant.
  explicit BaseEntity(std::string id);
  virtual ~BaseEntity() = default;
  BaseEntity(const BaseEntity&) = default;
  BaseEntity& operator=(const BaseEntity&) = default;
  BaseEntity(BaseEntity&&) = default;
  BaseEntity& operator=(BaseEntity&&) = default;

  const std::string& id() const { return id_; }
  TimePoint created_at() const { return created_at_; }
  TimePoint updated_at() const { return updated_at_; }

  bool operator==(const BaseEntity& other) const { return id_ == other.id_; }

 protected:
  // Moves `updated_at` to now; subclasses call it when they change.
  void touch();

 private:
  std::string id_;
  TimePoint created_at_;
  TimePoint updated_at_;
};

// Hash consistent with equality, for unordered containers of entities.
struct BaseEntityHash {
  std::size_t operator()(const BaseEntity& entity) const;
};

}  // namespace vellumor::domain
