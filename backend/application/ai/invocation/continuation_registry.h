#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/invocation/invocation_records.h"

namespace vellumor::application::invocation {

// What a continuation handler is given: the session and the accepted decision.
struct ContinuationContext {
  const domain::InvocationSession& session;
  const domain::AdoptionDecision& decision;
};

// A business step run by the commit for an accepted result. Returns a map
// (null reads as empty): its members feed the output bindings, `_projection`
// a projection plan.
using ContinuationHandler = std::function<domain::JsonMap(const ContinuationContext&)>;

// A session names a handler key that nobody registered in this process.
class ContinuationNotRegisteredError : public std::out_of_range {
 public:
  // "continuation handler not registered: <key>"
  explicit ContinuationNotRegisteredError(const std::string& key);
};

// Handler keys → handlers. One registry per process (each process registers
// its own handlers at start-up).
//
// Thread safety: any thread may register or execute; the table is guarded by
// mu_, which is not held while a handler runs.
class ContinuationRegistry {
 public:
  // Replaces an earlier handler of the key. Throws std::invalid_argument
  // "continuation handler key is required" for an empty key.
  void register_handler(const std::string& key, ContinuationHandler handler);
  bool has_handler(const std::string& key) const;
  std::vector<std::string> keys() const;

  // Runs the handler named by the session's continuation: an empty map when
  // the session names none; ContinuationNotRegisteredError for an unknown
  // key; the handler's own errors pass through.
  domain::JsonMap execute(const ContinuationContext& context) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ContinuationHandler> handlers_;  // guarded by mu_
};

// The process's registry.
ContinuationRegistry& continuation_registry();
void register_continuation_handler(const std::string& key, ContinuationHandler handler);

}  // namespace vellumor::application::invocation
