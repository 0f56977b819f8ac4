// The primitives on OpenSSL 3 libcrypto's EVP interfaces, which use the CPU's SHA and AES
// instructions where there are any. The algorithms are fetched once per process: an implicit
// fetch on every small digest would cost more than the digest.
#include "fileio/crypto.h"

#include <openssl/evp.h>

#include <climits>
#include <new>

namespace krv::crypto {
namespace {

// Function-local statics are initialised once even when threads race to get here, so callers share
// one fetched digest. A failed fetch stays null for the life of the process; available() reports
// it, and one_shot() and restart() turn it into a failure.
const EVP_MD* md_of(Sha256::Kind kind) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* const sha224 = EVP_MD_fetch(nullptr, "SHA2-224", nullptr);
  return kind == Sha256::Kind::kSha224 ? sha224 : sha256;
}

const EVP_CIPHER* cipher_of(size_t key_size) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  // The key's size alone picks the cipher. Any other size, such as 24, gives null, which is how
  // AesCbc::init() refuses the key.
  if (key_size == 16) return aes128;
  if (key_size == 32) return aes256;
  return nullptr;
}

}  // namespace

bool available() {
  return md_of(Sha256::Kind::kSha256) && md_of(Sha256::Kind::kSha224) && cipher_of(16) && cipher_of(32);
}

namespace {

bool one_shot(Sha256::Kind kind, std::span<const uint8_t> data, uint8_t* out) {
  const EVP_MD* md = md_of(kind);
  if (!md || !out) return false;
  // Replaces the null pointer an empty span may carry; with a length of 0 the byte itself is not
  // read.
  static const uint8_t kNothing = 0;
  const uint8_t* p = data.empty() ? &kNothing : data.data();
  return EVP_Digest(p, data.size(), out, nullptr, md, nullptr) == 1;
}

}  // namespace

bool sha256(std::span<const uint8_t> data, uint8_t* out) {
  return one_shot(Sha256::Kind::kSha256, data, out);
}

bool sha224(std::span<const uint8_t> data, uint8_t* out) {
  return one_shot(Sha256::Kind::kSha224, data, out);
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

// A failed allocation leaves state_ null instead of throwing; restart() then sets ok_ to false,
// and later calls fail without touching the context.
Sha256::Sha256(Kind kind) : kind_(kind), state_(new (std::nothrow) State) { restart(); }

Sha256::~Sha256() = default;

bool Sha256::restart() {
  const EVP_MD* md = md_of(kind_);
  ok_ = state_ && state_->ctx && md && EVP_DigestInit_ex2(state_->ctx, md, nullptr) == 1;
  return ok_;
}

bool Sha256::update(std::span<const uint8_t> data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
  return ok_;
}

bool Sha256::finish(uint8_t* out) {
  bool done = ok_ && out && EVP_DigestFinal_ex(state_->ctx, out, nullptr) == 1;
  // The context is spent whatever the outcome, so a second finish() or an update() fails until
  // restart() sets it up again.
  ok_ = false;
  return done;
}

struct AesCbc::State {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~State() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

AesCbc::AesCbc() : state_(new (std::nothrow) State) {}

AesCbc::~AesCbc() = default;

bool AesCbc::init(std::span<const uint8_t> key, Dir dir) {
  ok_ = false;
  const EVP_CIPHER* cipher = cipher_of(key.size());
  if (!cipher || !state_ || !state_->ctx) return false;
  static const uint8_t kZeroIv[kAesIvSize] = {};
  // Padding has to be off: with it, decryption holds back the last block, and update() would get
  // fewer bytes out than it fed in and report a failure.
  ok_ = EVP_CipherInit_ex2(state_->ctx, cipher, key.data(), kZeroIv, dir == Dir::kEncrypt ? 1 : 0,
                           nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(state_->ctx, 0) == 1;
  return ok_;
}

bool AesCbc::start(const uint8_t* iv) {
  if (!ok_ || !iv) return false;
  // No cipher and no key: the schedule stays, only the chain starts again.
  ok_ = EVP_CipherInit_ex2(state_->ctx, nullptr, nullptr, iv, -1, nullptr) == 1;
  return ok_;
}

bool AesCbc::update(std::span<uint8_t> buf) {
  if (!ok_ || buf.size() % kAesBlock != 0) return false;
  // EVP counts in int; a buffer is fed in pieces that fit.
  constexpr size_t kMaxPiece = (static_cast<size_t>(INT_MAX) / kAesBlock) * kAesBlock;
  // The largest piece is 2147483632 bytes, the last multiple of 16 that an int holds, so a buffer
  // of 2147483648 bytes goes through as that piece and one of 16. The context carries the chain
  // from piece to piece.
  for (size_t off = 0; ok_ && off < buf.size();) {
    size_t n = buf.size() - off < kMaxPiece ? buf.size() - off : kMaxPiece;
    int out_len = 0;
    ok_ = EVP_CipherUpdate(state_->ctx, buf.data() + off, &out_len, buf.data() + off,
                           static_cast<int>(n)) == 1 &&
          out_len == static_cast<int>(n);
    off += n;
  }
  return ok_;
}

bool aes_cbc(std::span<const uint8_t> key, const uint8_t* iv, AesCbc::Dir dir, std::span<uint8_t> buf) {
  // Refused before any cipher work, so buf keeps its contents. start() then replaces the zero IV
  // that init() set.
  if (buf.size() % kAesBlock != 0 || !iv) return false;
  AesCbc c;
  return c.init(key, dir) && c.start(iv) && c.update(buf);
}

}  // namespace krv::crypto
