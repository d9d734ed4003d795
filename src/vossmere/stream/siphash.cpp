/*
 * Keeps four words of state that take in the input eight bytes at a time, while finish mixes in
 * the remaining bytes and the length to give the 64-bit hash.
 */
#include "vossmere/stream/siphash.hpp"

namespace vossmere {

namespace {
// The count must be 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}
}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds) {}

void SipHasher::round() {
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) round();
  v0_ ^= m;
}

void SipHasher::write_byte(std::uint8_t byte) {
  // Places the byte above those already held: the third one, with tail_len_ at 2, is shifted by 16
  // bits.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_len_);
  ++total_;
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
}

void SipHasher::write(std::string_view bytes) {
  for (char c : bytes) write_byte(static_cast<std::uint8_t>(c));
}

std::uint64_t SipHasher::finish() const {
  // Works on a copy, so more bytes can be written after a result is read.
  SipHasher s = *this;
  // At most seven bytes are pending, so they fit below the top byte, which takes the length modulo
  // 256: 260 bytes leave a 4 there.
  const std::uint64_t b = (s.total_ << 56) | s.tail_;
  s.compress(b);
  s.v2_ ^= 0xff;
  for (int i = 0; i < s.d_rounds_; ++i) s.round();
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace vossmere
