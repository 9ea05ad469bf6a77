#pragma once

// The provider functions through which routes, the worker composition, the
// lifecycle and the engine obtain their repositories and services, one
// function per object (interfaces::providers::get_…). Long-lived objects are
// owned by the container (app_container.h) and handed out shared; every
// other provider builds a new object per call. A provider whose subsystem is
// not part of this build logs a warning once and answers null.
//
// One header per subsystem under providers/; include only what you use.
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/environment_model_settings.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/kernel_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/runtime_providers.h"
#include "interfaces/container/providers/vector_providers.h"
#include "interfaces/container/providers/world_providers.h"
