#include "qv_task_server.h"

#include <bitset>

#include "qv_core_system.h"
#include "qv_platform.h"
#include "qv_simulated_device.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(AIServer);

nlohmann::json processAccountingGet(CoreSystem& system) {
  const RequestBudget& budget = requestBudgetGet();
  const InFlightBytes& inFlight = inFlightBytesGet();
  const ConnectionGate& gate = connectionGateGet();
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
  view["dummy_devices_held"] = std::bitset<64>(counts.held).count();
  view["dummy_devices"] = system.allocator.deviceTypeInfoGet(dummy).deviceCount;
  return view;
}

std::string drainRefusalText(const char* server, const char* what) {
  return std::string(server) + ": refused: the server is draining (it stops once its streams have ended) and takes no new " +
         what;
}

std::string hostNameGet(bool environmentOnly) {
  if (environmentOnly || Platform::envIsSet("QV_SERVER_HOSTNAME"))
    return Platform::envGet("QV_SERVER_HOSTNAME");
  return Platform::hostNameGet();
}

void accessRecordTrace(const char* name, const nlohmann::json& record, bool failed) {
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (failed)
    QV_TRACE_POINT_FORCED(name, None, "%s", text.c_str());
  else
    QV_TRACE_POINT(AIServer, name, Detailed, "%s", text.c_str());
}

}  // namespace QV
