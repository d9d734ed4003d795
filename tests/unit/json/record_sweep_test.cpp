// Every described record goes through the conformance sweep.

#include "unit/json/record_sweep.hpp"

#include "broker/protocol/envelope.hpp"
#include "unit/json/test_records.hpp"

namespace atb::json::testing {
namespace {

TEST(RecordSweep, ProtocolRecords) { sweep_record<protocol::ProtocolEnvelope>(); }

TEST(RecordSweep, EngineFixtureRecords) {
  sweep_record<Delivery>();
  sweep_record<Attachment>();
  sweep_record<Policy>();
  sweep_record<Insights>();
  sweep_record<Signed>();
}

}  // namespace
}  // namespace atb::json::testing
