// The one door to the hash and cipher primitives: SHA-256 and SHA-224 digests, one-shot and
// streaming, and AES-128/256-CBC without padding over a buffer in place. Everything else in the
// tool reaches these primitives through here, so the library behind them is chosen in one file
// (crypto.cpp) and can change without touching a caller.
//
// Every function returns true on success. A failure is a library or allocation failure (the
// caller maps it to its step's code), or a request the functions refuse: an AES key that is not
// 16 or 32 bytes, a buffer that is not a whole number of 16-byte blocks. A refused call leaves
// its output untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace krv::crypto {

// Whether the library offers every primitive below. It can lack them when its configuration
// (OPENSSL_CONF) loads no provider that has them; the tool then refuses every command with
// kUnavailable before it touches a file, instead of writing digests it could not compute.
bool available();
inline constexpr int kUnavailable = 7301;

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha224Size = 28;
// The AES-256 key every format carries (the AES-128 forms use its first 16 bytes).
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kAesIvSize = 16;

// Digest of data into out[32] (SHA-256) or out[28] (SHA-224). An empty span may carry a null
// pointer.
bool sha256(std::span<const uint8_t> data, uint8_t* out);
bool sha224(std::span<const uint8_t> data, uint8_t* out);

// A digest fed in pieces: the same bytes give the same digest however they are cut.
// finish() writes size() bytes and ends the digest; start it again with restart().
class Sha256 {
 public:
  enum class Kind { kSha256, kSha224 };
  explicit Sha256(Kind kind = Kind::kSha256);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  size_t size() const { return kind_ == Kind::kSha224 ? kSha224Size : kSha256Size; }
  bool update(std::span<const uint8_t> data);
  bool finish(uint8_t* out);
  bool restart();

 private:
  struct State;
  Kind kind_;
  std::unique_ptr<State> state_;
  bool ok_ = false;  // false after a failure and after finish(), until restart()
};

// An AES-CBC key schedule kept for many chains (the chunked file forms start a chain from a
// zero IV every 2048 bytes under one key). The key is copied into the library's schedule; the
// schedule is wiped when the object goes.
class AesCbc {
 public:
  enum class Dir { kEncrypt, kDecrypt };
  AesCbc();
  ~AesCbc();
  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;

  // Sets a 16-byte (AES-128) or 32-byte (AES-256) key and the direction; a chain from a zero
  // IV is started.
  bool init(std::span<const uint8_t> key, Dir dir);
  // Starts a new chain from iv[16].
  bool start(const uint8_t* iv);
  // Continues the chain over buf in place; buf is a whole number of blocks (possibly none).
  bool update(std::span<uint8_t> buf);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

// One chain over buf in place from iv[16], with a 16- or 32-byte key.
bool aes_cbc(std::span<const uint8_t> key, const uint8_t* iv, AesCbc::Dir dir, std::span<uint8_t> buf);

}  // namespace krv::crypto
