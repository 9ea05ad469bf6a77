#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// One running instance per user: an exclusive lock on "<id>.lock" marks it,
// and it listens on the local socket "<id>.sock" beside the lock. A later
// start finds the lock taken, sends its request over the socket and ends.
namespace vellumor::desktop::platform {

// The running instance's side. Holds the lock until destroyed (or until the
// process ends). Used from the main thread only.
class PrimaryInstance {
 public:
  PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;
  ~PrimaryInstance();

  // Non-blocking listening socket; readable when a later start connects.
  int listen_fd() const { return listen_fd_; }

  // Accepts one waiting connection, reads its request (discarded) and
  // answers by closing. Returns true when a request was accepted.
  bool accept_request();

 private:
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

struct InstanceClaim {
  std::unique_ptr<PrimaryInstance> primary;  // set when this start is the running instance
  bool forwarded = false;                    // set when the running instance got our request
  std::string error;                         // set when neither
};

// Claims the instance named `identifier` in `folder`. When another process
// holds the lock, sends it `request` and returns `forwarded`; a running
// instance whose socket is not up yet is retried for up to `wait_ms`.
InstanceClaim claim_single_instance(const std::filesystem::path& folder,
                                    std::string_view identifier, std::string_view request,
                                    int wait_ms);

}  // namespace vellumor::desktop::platform
