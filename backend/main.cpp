// vellumor-backend [port]: the local HTTP service of Vellumor on 127.0.0.1.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/runtime/platform/memory_release.h"
#include "interfaces/app_main.h"
#include "interfaces/backend_server.h"
#include "interfaces/start_failure.h"
#include "interfaces/worker/autopilot_worker.h"

namespace {

constexpr int kDefaultPort = 8005;

// A start without a console leaves the standard streams closed; writers and
// terminal checks must keep working, so they point at the null device.
void guard_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

// The port argument: a decimal integer of a TCP port.
bool parse_port(std::string_view text, int& port) {
  std::string trimmed = vellumor::text::strip(text);
  if (trimmed.empty() || trimmed.size() > 5 ||
      trimmed.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(trimmed);
  return port >= 1 && port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  vellumor::runtime::run_without_thread_caches(argv);
  vellumor::runtime::configure_process_memory();
  vellumor::ids::prepare_hashing();
  if (argc > 1 && std::string_view(argv[1]) == vellumor::interfaces::kWorkerMarker) {
    return vellumor::interfaces::run_worker_from_command_line(argc, argv);
  }
  guard_standard_streams();
  for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_DATASETS_OFFLINE"}) {
    vellumor::env::set_default(name, "1");
  }

  int port = kDefaultPort;
  if (argc > 1 && !parse_port(argv[1], port)) {
    std::fprintf(stderr, "Invalid port argument: '%s' (expected an integer from 1 to 65535)\n",
                 argv[1]);
    return 2;
  }

  try {
    const auto& state = vellumor::interfaces::run_start_sequence();
    vellumor::runtime::start_memory_release();
    return vellumor::interfaces::serve_backend(state, port);
  } catch (const std::exception& error) {
    vellumor::interfaces::report_start_failure(error);
    return 1;
  }
}
