/*
 * Builds one JSON view of current load from the process-wide budget, byte bound and connection
 * gate, then from the given system's DUMMY devices; the TCP server nests it under "process" in its
 * own accounting.
 */
#include "qv_task_server.h"

#include <bitset>

#include "qv_core_system.h"
#include "qv_simulated_device.h"

namespace QV {

nlohmann::json processAccountingGet(CoreSystem& system) {
  const RequestBudget& budget = requestBudgetGet();
  const InFlightBytes& inFlight = inFlightBytesGet();
  const ConnectionGate& gate = connectionGateGet();
  // Each figure is read by its own call with no lock held across them here, so under load
  // connections_open may differ from the sum of connections_by_peer.
  nlohmann::json view = {{"request_bytes_used", budget.usedGet()},
                         {"request_bytes_budget", budget.capacityGet()},
                         {"in_flight_bytes_used", inFlight.usedGet()},
                         {"in_flight_bytes_bound", inFlight.boundGet()},
                         {"connections_open", gate.openGet()},
                         {"connections_by_peer", gate.openByPeerGet()},
                         {"connections_max", gate.totalGet()}};
  CoreSimulatedDevice::Counts counts;
  // Gone only while the system is torn down, when no frame is left either.
  if (const std::shared_ptr<CoreSimulatedDevice> device = system.taskRunner.jobContextGet().simulatedDevice.lock())
    counts = device->countsGet();
  const DeviceTypeIndex dummy = system.allocator.deviceTypeIndexGet("DUMMY", "DUMMY");
  view["dummy_frames_waiting"] = counts.waiting;
  view["dummy_frames_running"] = counts.running;
  // held is a bit mask, so its set bits are counted: 0b1011 reports 3 devices.
  view["dummy_devices_held"] = std::bitset<64>(counts.held).count();
  view["dummy_devices"] = system.allocator.deviceTypeInfoGet(dummy).deviceCount;
  return view;
}

}  // namespace QV
