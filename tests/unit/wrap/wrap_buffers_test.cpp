// The bounded text buffers of wrap mode keep their newest bytes and never cut
// a character in two.
#include <gtest/gtest.h>

#include "broker/wrap/handlers.hpp"

namespace atb::wrap {
namespace {

struct Case {
  const char* name;
  void (*append)(std::string&, std::string_view);
  std::size_t before, max, keep;
};

TEST(WrapBuffers, CutsKeepTheNewestBytesAtACharacterBoundary) {
  const Case cases[] = {{"outbound ids", append_outbound_ids, 3990, 4000, 3000},
                        {"echo", append_echo_buffer, 15990, 16000, 12000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exact(c.max, 'a');
    std::string buf;
    c.append(buf, exact);
    EXPECT_EQ(buf.size(), c.max) << "at the limit nothing is cut";
    // One more byte cuts; the cut point falls inside a three-byte character.
    std::string text(c.before, 'b');
    std::string tail = std::string(c.keep - 1, 'c');
    std::string mixed = "\xE2\x82\xAC" + tail;  // the cut lands on its second byte
    buf = text.substr(0, c.max + 1 - mixed.size() - 1);
    c.append(buf, "x" + mixed);
    EXPECT_EQ(buf, mixed);
  }
}

TEST(WrapBuffers, DeliveryIdCarriesTheEventId) {
  EXPECT_EQ(wrap_delivery_id("ev-9"), "wrap_ev-9");
}

}  // namespace
}  // namespace atb::wrap
