// Every described record goes through the conformance sweep.

#include "unit/json/record_sweep.hpp"

#include "broker/protocol/envelope.hpp"
#include "broker/types/api_bodies.hpp"
#include "broker/types/broker_state.hpp"
#include "broker/types/crash_insights.hpp"
#include "broker/types/pending_delivery.hpp"
#include "broker/types/workspace.hpp"
#include "unit/json/test_records.hpp"
#include "vossmere/events/event_records.hpp"

namespace atb::json::testing {

// Value types with their own codecs.
template <>
struct Sample<types::ResolvedHarnessConfig> {
  // These samples have to come before the tests, since a specialisation must be declared ahead of
  // the first use that would instantiate it. They also have to stay outside the unnamed namespace
  // below, because Sample belongs to the enclosing one.
  static nlohmann::json valid() { return {{"runtime", "pty"}, {"command", "c"}}; }
  // A 5 is not reported as a wrong kind here: both sources have to say that runtime is missing.
  static std::optional<Wrong> wrong() {
    return Wrong{5, "missing field `runtime`", "missing field `runtime`"};
  }
};
template <>
struct Sample<types::UtcTime> {
  // Has to be a full date and time; the "s" used for plain strings would not be a valid one.
  static nlohmann::json valid() { return "2024-01-01T00:00:00Z"; }
  static std::optional<Wrong> wrong() { return wrong_type(5, "an RFC 3339 formatted date and time string"); }
};

namespace {

TEST(RecordSweep, ProtocolRecords) {
  sweep_record<protocol::ProtocolEnvelope>();
}

TEST(RecordSweep, AgentAndHarnessRecords) {
  // A record nested in another is only filled with valid values there, or replaced as a whole by
  // 5. Its own missing, duplicate and array cases run only if it has a line of its own, so inner
  // records need one too.
  sweep_record<types::AgentSpec>();
  sweep_record<types::RestartPolicy>();
  sweep_record<types::PtyHarnessConfig>();
  sweep_record<types::PtyHarnessDelivery>();
  sweep_record<types::HeadlessHarnessConfig>();
  sweep_record<types::AppServerHarnessAuth>();
  sweep_record<types::AppServerHarnessHost>();
}

TEST(RecordSweep, PersistedRecords) {
  // Each call adds its record's name to the trace, and a failed check does not end the test, so
  // one run can report several records.
  sweep_record<types::BrokerState>();
  sweep_record<types::PersistedAgent>();
  sweep_record<types::PersistedPendingDelivery>();
  sweep_record<types::CrashInsights>();
  sweep_record<types::CrashRecord>();
  sweep_record<types::TelemetryPrefs>();
}

TEST(RecordSweep, WorkspaceAndApiRecords) {
  // A field added to one of these records joins the sweep with no change here, as long as its type
  // has a Sample; otherwise this file stops compiling until one is added.
  sweep_record<types::WorkspaceSource>();
  sweep_record<types::WorkspaceCredential>();
  sweep_record<types::SpawnParams>();
  sweep_record<types::ReleaseParams>();
  sweep_record<types::ListenApiSetModelPayload>();
  sweep_record<types::SendInputBody>();
  sweep_record<types::SetInboundDeliveryModePayload>();
  sweep_record<types::ChannelSubBody>();
  sweep_record<types::ResizePtyBody>();
  sweep_record<types::PreflightBody>();
  sweep_record<types::PreflightEntry>();
}

TEST(RecordSweep, EngineFixtureRecords) {
  // The order of the lines does not matter: each sweep builds its own inputs and leaves nothing
  // behind for the next.
  sweep_record<Delivery>();
  sweep_record<Attachment>();
  sweep_record<Policy>();
  sweep_record<Insights>();
  sweep_record<Signed>();
}

TEST(RecordSweep, StreamEventRecords) {
  // For each of these the sweep also demands that an unknown member is skipped, nested values
  // included, so an event that carries additional data can still be read. A missing required field
  // has to fail by name.
  sweep_record<vossmere::FileAttachment>();
  sweep_record<vossmere::MessageEventPayload>();
  sweep_record<vossmere::MessageCreatedEvent>();
  sweep_record<vossmere::MessageUpdatedPayload>();
  sweep_record<vossmere::MessageUpdatedEvent>();
  sweep_record<vossmere::ThreadReplyPayload>();
  sweep_record<vossmere::ThreadReplyEvent>();
  sweep_record<vossmere::ReactionAddedEvent>();
  sweep_record<vossmere::ReactionRemovedEvent>();
  sweep_record<vossmere::DmEventPayload>();
  sweep_record<vossmere::DmReceivedEvent>();
  sweep_record<vossmere::GroupDmReceivedEvent>();
  sweep_record<vossmere::MessageReadEvent>();
  sweep_record<vossmere::AgentEventPayload>();
  sweep_record<vossmere::AgentOnlineEvent>();
  sweep_record<vossmere::AgentOfflineEvent>();
  sweep_record<vossmere::AgentSpawnRequestedPayload>();
  sweep_record<vossmere::AgentSpawnRequestedEvent>();
  sweep_record<vossmere::AgentReleaseRequestedEvent>();
  sweep_record<vossmere::ChannelEventPayload>();
  sweep_record<vossmere::ChannelCreatedEvent>();
  sweep_record<vossmere::ChannelUpdatedEvent>();
  sweep_record<vossmere::ChannelArchivedPayload>();
  sweep_record<vossmere::ChannelArchivedEvent>();
  sweep_record<vossmere::MemberJoinedEvent>();
  sweep_record<vossmere::MemberLeftEvent>();
  sweep_record<vossmere::FileEventPayload>();
  sweep_record<vossmere::FileUploadedEvent>();
  sweep_record<vossmere::WebhookMessagePayload>();
  sweep_record<vossmere::WebhookReceivedEvent>();
  sweep_record<vossmere::CommandInvokedEvent>();
  sweep_record<vossmere::ActionInvokedEvent>();
  sweep_record<vossmere::ActionCompletedEvent>();
  sweep_record<vossmere::ActionFailedEvent>();
  sweep_record<vossmere::PongEvent>();
  // Gets no special treatment: like the rest it needs a record description, from which the sweep
  // takes the name and the fields.
  sweep_record<vossmere::UnknownEvent>();
}

}  // namespace
}  // namespace atb::json::testing
