/*
 * Maps handler keys to business steps and runs the one a session names. A handler has to be
 * registered before execute meets its key, or execute throws.
 */
#include "application/ai/invocation/continuation_registry.h"
#include "common/text/whole_message.h"

namespace vellumor::application::invocation {

ContinuationNotRegisteredError::ContinuationNotRegisteredError(const std::string& key)
    : std::out_of_range("continuation handler not registered: " + key) {}

void ContinuationRegistry::register_handler(const std::string& key, ContinuationHandler handler) {
  if (key.empty()) throw vellumor::text::InvalidArgument("continuation handler key is required");
  std::lock_guard lock(mu_);
  handlers_.insert_or_assign(key, std::move(handler));
}

bool ContinuationRegistry::has_handler(const std::string& key) const {
  std::lock_guard lock(mu_);
  return handlers_.count(key) > 0;
}

std::vector<std::string> ContinuationRegistry::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> result;
  // The map is ordered, so the keys come out sorted.
  for (const auto& entry : handlers_) result.push_back(entry.first);
  return result;
}

domain::JsonMap ContinuationRegistry::execute(const ContinuationContext& context) const {
  const std::string key =
      context.session.continuation ? context.session.continuation->handler_key : "";
  if (key.empty()) return domain::JsonMap::object();
  // Copied under the lock and called after its release: the mutex is not recursive, so a handler
  // that used the registry would otherwise deadlock, and a replacement registered meanwhile cannot
  // destroy the running one.
  ContinuationHandler handler;
  {
    std::lock_guard lock(mu_);
    const auto found = handlers_.find(key);
    if (found == handlers_.end()) throw ContinuationNotRegisteredError(key);
    handler = found->second;
  }
  domain::JsonMap result = handler(context);
  // Null, a list or a plain text from the handler becomes an empty map.
  return result.is_object() ? result : domain::JsonMap::object();
}

ContinuationRegistry& continuation_registry() {
  static ContinuationRegistry registry;
  return registry;
}

void register_continuation_handler(const std::string& key, ContinuationHandler handler) {
  continuation_registry().register_handler(key, std::move(handler));
}

}  // namespace vellumor::application::invocation
