/*
 * Writes one worker_stream envelope as compact JSON into a string lent by the caller, which moves
 * into the writer and comes back through take().
 */
#include "broker/headless/stream_frame.hpp"

#include "broker/protocol/envelope.hpp"
#include "json/text_writer.hpp"

namespace atb::headless {

std::string encode_worker_stream_frame(protocol::WorkerStream stream, std::string_view chunk,
                                       std::string buffer, bool partial) {
  json::JsonTextWriter w(json::JsonTextWriter::Mode::compact, std::move(buffer));
  w.begin_object();
  w.key("v");
  w.unsigned_int(protocol::kProtocolVersion);
  w.key("type");
  w.string(protocol::frame_type::kWorkerStream);
  w.key("request_id");
  w.null();
  w.key("payload");
  w.begin_object();
  w.key("chunk");
  w.string(chunk);
  // Partial sits between chunk and stream because the text must match what encode_frame gives;
  // moving a key would break that.
  if (partial) {
    w.key("partial");
    w.boolean(true);
  }
  w.key("stream");
  w.string(stream == protocol::WorkerStream::Stderr ? "stderr" : "stdout");
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace atb::headless
