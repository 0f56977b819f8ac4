// Bytes: little-endian field access, bounds checks, rounding and text fields for the tool's
// byte-buffer records. Every record is read and written through these, never through a cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace krv {

// True when [off, off + len) lies inside a buffer of `size` bytes; safe against overflow.
constexpr bool in_bounds(size_t off, size_t len, size_t size) {
  return off <= size && len <= size - off;
}

// v rounded up to the next multiple of align (align > 0); v itself when it is one already.
constexpr uint64_t round_up(uint64_t v, uint64_t align) { return (v + align - 1) / align * align; }

// n rounded up to the next multiple of 16, the AES block that encrypted spans are padded to.
constexpr size_t round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

inline uint16_t load_le16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

inline uint32_t load_le32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

inline uint64_t load_le64(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint64_t>(load_le32(b, off)) |
         (static_cast<uint64_t>(load_le32(b, off + 4)) << 32);
}

inline void store_le16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store_le64(std::span<uint8_t> b, size_t off, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies a text into a fixed-size field without its terminator (the field is not cleared first).
inline void store_text(std::span<uint8_t> b, size_t off, const char* text) {
  std::memcpy(b.data() + off, text, std::strlen(text));
}

inline bool text_at(std::span<const uint8_t> b, size_t off, const char* text) {
  size_t n = std::strlen(text);
  return in_bounds(off, n, b.size()) && std::memcmp(b.data() + off, text, n) == 0;
}

}  // namespace krv
