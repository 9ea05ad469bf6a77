#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/props/prop.h"

// After a chapter is stored: find what happened to the novel's props in its
// prose, apply those events to the props and carry each applied event into
// the other stores (narrative events, knowledge triples).
namespace vellumor::application::props {

// A candidate prop as the extractors see it.
struct PropCandidate {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  std::optional<std::string> holder;
  std::string state;  // lifecycle state text
};

// Turns chapter prose into prop events. Smaller priority runs first and wins
// de-duplication.
class PropExtractor {
 public:
  virtual ~PropExtractor() = default;
  virtual std::vector<domain::PropEvent> extract(const std::string& novel_id, int chapter_number,
                                                 const std::string& content,
                                                 const std::vector<PropCandidate>& props) = 0;
  virtual int priority() const = 0;
  virtual std::string name() const = 0;
};

// A side effect of an applied event. A failure must not stop the sync.
class PropEventHandler {
 public:
  virtual ~PropEventHandler() = default;
  virtual void handle(const domain::Prop& prop, const domain::PropEvent& event) = 0;
  virtual std::string name() const = 0;
};

class PropLifecycleSyncer {
 public:
  PropLifecycleSyncer(std::shared_ptr<domain::PropRepository> props,
                      std::shared_ptr<domain::PropEventRepository> events,
                      std::vector<std::shared_ptr<PropExtractor>> extractors = {},
                      std::vector<std::shared_ptr<PropEventHandler>> handlers = {});

  void register_extractor(std::shared_ptr<PropExtractor> extractor);
  void register_handler(std::shared_ptr<PropEventHandler> handler);

  // {"skipped": true, "reason": "no_props"} for a novel without props, else
  // novel_id, chapter, props_checked, events_extracted, events_applied.
  // A chapter synced again replaces its automatic events: an event it
  // recorded before is kept (not applied or stored again), one its text no
  // longer yields is deleted. Throws only when the props or the chapter's
  // events cannot be listed.
  nlohmann::ordered_json sync(const std::string& novel_id, int chapter_number,
                              const std::string& content);

 private:
  std::shared_ptr<domain::PropRepository> props_;
  std::shared_ptr<domain::PropEventRepository> events_;
  std::vector<std::shared_ptr<PropExtractor>> extractors_;
  std::vector<std::shared_ptr<PropEventHandler>> handlers_;
};

}  // namespace vellumor::application::props
