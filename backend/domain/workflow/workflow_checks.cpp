/*
 * Keeps one process-wide checks object behind a mutex; a reader gets its own shared_ptr copy, so
 * the object it is using stays alive even if another thread installs a replacement meanwhile.
 */
#include "domain/workflow/workflow_checks.h"

#include <mutex>

namespace vellumor::domain {
namespace {

std::mutex& workflow_checks_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const WorkflowRecordChecks>& workflow_checks_slot() {
  static std::shared_ptr<const WorkflowRecordChecks> slot;
  return slot;
}

}  // namespace

void install_workflow_record_checks(std::shared_ptr<const WorkflowRecordChecks> checks) {
  std::lock_guard lock(workflow_checks_mu());
  workflow_checks_slot() = std::move(checks);
}

std::shared_ptr<const WorkflowRecordChecks> workflow_record_checks() {
  std::lock_guard lock(workflow_checks_mu());
  return workflow_checks_slot();
}

}  // namespace vellumor::domain
