// Byte-buffer helpers for the tests: little-endian fields read and stored at an offset, copies of
// a range, zero checks, joins, pattern fillers and hex. Written here on their own, not taken from
// the tool's code, so that a test reading a field checks the writer independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace krv::test {

// Little-endian numbers at b[off..).
inline uint16_t le16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t le32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint64_t le64(std::span<const uint8_t> b, size_t off) {
  return le32(b, off) | static_cast<uint64_t>(le32(b, off + 4)) << 32;
}

// Stores v little-endian at b[off..).
void put_le16(std::vector<uint8_t>& b, size_t off, uint16_t v);
void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v);
void put_le64(std::vector<uint8_t>& b, size_t off, uint64_t v);

// A copy of b[off, off + len); a range outside b is a test failure and gives no bytes.
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t off, size_t len);

// True when b[from, to) is all zero.
bool all_zero(const std::vector<uint8_t>& b, size_t from, size_t to);
// True when every byte of b outside the listed (offset, length) spans is zero.
bool zero_except(const std::vector<uint8_t>& b, std::initializer_list<std::pair<size_t, size_t>> spans);

std::vector<uint8_t> zeros(size_t n);
// Appends src to dst. Out of line on purpose: g++ 12 at -O3 reports false array-bounds errors
// when it inlines vector::insert at the end of a small vector.
void append(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src);
// a followed by b; the parts one after another.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

// Deterministic pseudo-random bytes for payload fixtures.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed = 1);
// Compressible bytes: a slowly changing pattern with some noise.
std::vector<uint8_t> compressible(size_t n);

// Two hex digits a byte, lower case; to_upper_hex in upper case.
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }
std::string to_upper_hex(const std::vector<uint8_t>& v);

}  // namespace krv::test
