/*
 * Turns bytes into base64 text and back, using one alphabet string and a reverse table computed
 * from it at compile time, so the two directions can't disagree. Decoding checks the symbols and
 * the length before it builds output, and the unused bits of the last symbol at the end. No state
 * is kept between calls.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace atb::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet, "=" included; 0 can't, being the value of "A".
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kValues = make_table();

Error invalid_byte(unsigned char c, size_t offset) {
  return Error("invalid byte " + std::to_string(c) + ", offset " + std::to_string(offset));
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  // Through `unsigned char` first: a negative `char` would spread its sign bits over the
  // neighbouring bytes in `n`.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Bytes 1, 2, 3 give the 6-bit groups 0, 16, 8, 3, hence "AQID".
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  // Symbols before any padding; a "=" may only close the last quartet.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" count as padding; a third stays among the symbols and is refused as an invalid
  // byte.
  size_t symbols = text.size() - pad;
  for (size_t k = 0; k < symbols; ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    if (kValues[c] < 0) return invalid_byte(c, k);
  }
  if (text.size() % 4 != 0) return Error("invalid input length");
  if (pad > 0 && symbols % 4 + pad != 4) return Error("invalid padding");
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < symbols; ++k) {
    // Old bits run off the top of `acc`; only the low `bits` matter.
    acc = (acc << 6) | static_cast<uint32_t>(kValues[static_cast<unsigned char>(text[k])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over from the last symbol must be zero in the canonical form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "/w==" decodes to the byte 255, while "/x==" leaves the bits 0001 over and is refused at
    // offset 1.
    size_t last = symbols - 1;
    return Error("invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                 ", offset " + std::to_string(last));
  }
  return out;
}

}  // namespace atb::base64
