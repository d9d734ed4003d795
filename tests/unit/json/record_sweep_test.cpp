// Every described record goes through the conformance sweep.

#include "unit/json/record_sweep.hpp"

#include "broker/protocol/envelope.hpp"
#include "unit/json/test_records.hpp"
#include "vossmere/events/event_records.hpp"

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

TEST(RecordSweep, StreamEventRecords) {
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
  sweep_record<vossmere::UnknownEvent>();
}

}  // namespace
}  // namespace atb::json::testing
