#pragma once

namespace vellumor::domain {
class Novel;
}

namespace vellumor::engine::autopilot {

class AutopilotStageSteps;
class DaemonHost;

// One pass of the autopilot for one novel: the stale-stop rule, the stop
// check, one step of the novel's stage, the failure bookkeeping and the state
// flush. A step's failure is counted here, and only here (stage_failure.h):
// three in a row, or an open breaker, suspend the novel (status "error");
// below that the novel is skipped until its retry wait has passed. A stop
// during the step, or a novel deleted meanwhile, is not counted. Throws only
// when its own failure handling fails.
void process_novel(DaemonHost& host, AutopilotStageSteps& steps, domain::Novel& novel);

}  // namespace vellumor::engine::autopilot
