#include "support/bytes.h"

#include <gtest/gtest.h>

namespace krv::test {
namespace {

template <typename T>
void put_le(std::vector<uint8_t>& b, size_t off, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex_with(const char* digits, const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

}  // namespace

void put_le16(std::vector<uint8_t>& b, size_t off, uint16_t v) { put_le(b, off, v); }
void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v) { put_le(b, off, v); }
void put_le64(std::vector<uint8_t>& b, size_t off, uint64_t v) { put_le(b, off, v); }

std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t off, size_t len) {
  if (off > b.size() || len > b.size() - off) {
    ADD_FAILURE() << "span " << off << "+" << len << " outside " << b.size() << " bytes";
    return {};
  }
  return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(off),
                              b.begin() + static_cast<std::ptrdiff_t>(off + len));
}

bool all_zero(const std::vector<uint8_t>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

bool zero_except(const std::vector<uint8_t>& b, std::initializer_list<std::pair<size_t, size_t>> spans) {
  for (size_t i = 0; i < b.size(); ++i) {
    bool inside = false;
    for (auto [off, len] : spans) inside |= i >= off && i < off + len;
    if (!inside && b[i] != 0) return false;
  }
  return true;
}

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

void append(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src) {
  dst.insert(dst.end(), src.begin(), src.end());
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  append(a, b);
  return a;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) append(out, p);
  return out;
}

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

std::vector<uint8_t> compressible(size_t n) {
  auto noise = pattern_bytes(n, 7);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 7 == 0 ? noise[i] : static_cast<uint8_t>(i / 64);
  return v;
}

std::string to_hex(const uint8_t* p, size_t n) { return hex_with("0123456789abcdef", p, n); }

std::string to_upper_hex(const std::vector<uint8_t>& v) {
  return hex_with("0123456789ABCDEF", v.data(), v.size());
}

}  // namespace krv::test
