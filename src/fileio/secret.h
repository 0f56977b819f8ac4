// Secrets and wiping: the one buffer type for key material, passwords and plain blocks that hold
// keys (wiped when it goes out of scope), and the wipe that the compiler keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace krv {

// Overwrites n bytes with zeros in a way the compiler keeps.
void wipe(void* p, size_t n);

// A byte buffer for key material, passwords and plain blocks that hold keys: wiped when it goes.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t n, uint8_t fill = 0) : bytes_(n, fill) {}
  ~SecretBuffer() { clear(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  operator std::span<uint8_t>() { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }
  // Wipes and empties the buffer; resize() wipes first too, so no copy is left behind.
  void clear() {
    if (!bytes_.empty()) wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  void resize(size_t n, uint8_t fill = 0) {
    if (n > bytes_.capacity()) {
      std::vector<uint8_t> grown(n, fill);
      std::copy(bytes_.begin(), bytes_.end(), grown.begin());
      clear();
      bytes_ = std::move(grown);
    } else {
      if (n < bytes_.size()) wipe(bytes_.data() + n, bytes_.size() - n);
      bytes_.resize(n, fill);
    }
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace krv
