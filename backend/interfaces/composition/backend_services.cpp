#include "interfaces/composition/backend_services.h"

namespace vellumor::interfaces {

BackendServices::BackendServices(persistence::DatabaseConnection& database,
                                 const ManuscriptPortsOf& manuscript_ports)
    : storage_(compose_storage(database)),
      manuscript_(compose_manuscript(
          *storage_, manuscript_ports ? manuscript_ports(*storage_) : ManuscriptPorts{})) {}

// Members go in reverse order: the manuscript's services first, then the
// stores they hold.
BackendServices::~BackendServices() = default;

}  // namespace vellumor::interfaces
