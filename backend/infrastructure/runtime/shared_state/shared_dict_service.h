#pragma once

#include "infrastructure/runtime/shared_state/shared_dict.h"

namespace vellumor::runtime {

class ChannelEndpoint;

// Answers the worker's shared-state requests ("state.*") on `endpoint` from
// `dict`. Both must outlive the endpoint's reader. REQUIRES: before start().
void serve_shared_dict(ChannelEndpoint& endpoint, SharedDict& dict);

// The worker's view of the backend's dictionary: every operation is one
// request over the channel, answered where the dictionary lives, so merge()
// and the list operations stay atomic across both processes. Throws
// ChannelError when the backend does not answer. `endpoint` must outlive this.
class RemoteSharedDict final : public SharedDict {
 public:
  explicit RemoteSharedDict(ChannelEndpoint& endpoint) : endpoint_(endpoint) {}

  std::optional<Json> get(std::string_view key) override;
  void set(std::string_view key, Json value) override;
  bool erase(std::string_view key) override;
  std::vector<std::string> keys(std::string_view prefix) override;
  bool merge(std::string_view key, const Json& fields, const MergeOptions& options) override;
  bool list_add(std::string_view key, std::string_view item) override;
  bool list_remove(std::string_view key, std::string_view item) override;

 private:
  ChannelEndpoint& endpoint_;
};

}  // namespace vellumor::runtime
