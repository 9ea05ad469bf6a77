#pragma once

#include <memory>
#include <string>

#include "application/props/prop_lifecycle_syncer.h"

namespace vellumor::domain::memory {
class NarrativeEventRepository;
}
namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application::props {

// Mirrors an applied prop event into the novel's narrative event log, with
// mutations on the prop and on its holder.
class NarrativePropEventHandler final : public PropEventHandler {
 public:
  explicit NarrativePropEventHandler(
      std::shared_ptr<domain::memory::NarrativeEventRepository> events);
  void handle(const domain::Prop& prop, const domain::PropEvent& event) override;
  std::string name() const override { return "NarrativePropEventHandler"; }

 private:
  std::shared_ptr<domain::memory::NarrativeEventRepository> events_;
};

// Mirrors an applied prop event into knowledge triples of source type
// "prop_event"; a triple with the same key is written once. Logs and
// swallows its own failures.
class TriplePropEventHandler final : public PropEventHandler {
 public:
  // `db` must outlive the handler.
  explicit TriplePropEventHandler(persistence::DatabaseConnection& db);
  void handle(const domain::Prop& prop, const domain::PropEvent& event) override;
  std::string name() const override { return "TriplePropEventHandler"; }

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application::props
