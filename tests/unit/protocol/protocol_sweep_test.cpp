// The protocol's own records through the engine's conformance sweep.
#include "unit/json/record_sweep.hpp"

#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/swarm_report.hpp"
#include "broker/protocol/trellan_delivery.hpp"
#include "broker/protocol/worker_to_broker.hpp"

namespace atb::json::testing {
namespace {

// Each call passes only a record type and no sample values, so whatever the sweep tries has to
// come from the type itself.
TEST(ProtocolRecordSweep, FrameRecords) {
  sweep_record<protocol::TrellanDelivery>();
  sweep_record<protocol::ResizePtyPayload>();
  sweep_record<protocol::DeliveryAckPayload>();
}

// A separate test, so that a failure here is reported apart from the frame records.
TEST(ProtocolRecordSweep, ReportRecords) {
  sweep_record<protocol::SwarmReport>();
  sweep_record<protocol::TelemetryCapture>();
}

}  // namespace
}  // namespace atb::json::testing
