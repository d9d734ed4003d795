#pragma once
// SipHash over a byte string with a 128-bit key, in the 1-3 and 2-4 round
// variants. Used for stable ids derived from event content.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vossmere {

// Feeds bytes in pieces; the result equals hashing their concatenation.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);
  void write(std::string_view bytes);
  void write_byte(std::uint8_t byte);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  void round();

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
  int c_rounds_, d_rounds_;
};

inline SipHasher siphash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return SipHasher(k0, k1, 1, 3);
}
inline SipHasher siphash24(std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return SipHasher(k0, k1, 2, 4);
}

}  // namespace vossmere
