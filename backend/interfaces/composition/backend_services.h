#pragma once

#include <functional>
#include <memory>

#include "interfaces/composition/manuscript_module.h"
#include "interfaces/composition/storage_module.h"

namespace vellumor::interfaces {

// The services of one backend process (the HTTP process or the autopilot
// worker), built in one place, in order, each module from the ones before
// it: storage, then the manuscript. Destroyed in the reverse order.
// Subsystems not composed here yet are still reached through the container
// (interfaces/container).
class BackendServices {
 public:
  // The process's own ports of the manuscript, made over the storage; an
  // empty function hands over none.
  using ManuscriptPortsOf = std::function<ManuscriptPorts(const StorageModule&)>;

  // `database` must outlive the services.
  BackendServices(persistence::DatabaseConnection& database,
                  const ManuscriptPortsOf& manuscript_ports);
  ~BackendServices();
  BackendServices(const BackendServices&) = delete;
  BackendServices& operator=(const BackendServices&) = delete;

  StorageModule& storage() const { return *storage_; }
  ManuscriptModule& manuscript() const { return *manuscript_; }

 private:
  std::unique_ptr<StorageModule> storage_;
  std::unique_ptr<ManuscriptModule> manuscript_;
};

}  // namespace vellumor::interfaces
