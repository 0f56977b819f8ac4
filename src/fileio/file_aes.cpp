#include "fileio/file_aes.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "fileio/crypto.h"
#include "fileio/secret.h"
#include "fileio/file_util.h"

namespace {

namespace code = krv::file_aes_code;
using krv::crypto::kAesBlock;
using krv::crypto::kAes128KeySize;
using krv::crypto::kAesKeySize;
using krv::rest_of;

// The bytes move through one buffer of this size; it is a multiple of the 2048-byte chain of
// the chunked forms, so every chain starts at a chunk boundary inside it.
constexpr size_t kBuffer = 262144;
constexpr size_t kChain = 2048;
static_assert(kBuffer % kChain == 0);

using krv::crypto::AesCbc;

// Replaces [p, p + span) of f by its AES-CBC transform. chain == 0: one chain over the whole
// span from iv; otherwise every `chain` bytes counted from p are a chain of their own from a
// zero IV. The checks that can fail without I/O trouble are the callers'; read_fail is the code
// for a span that cannot be read back whole.
int transform_span(FILE* f, off_t p, off_t span, AesCbc* cipher, const uint8_t* iv, size_t chain,
                   int read_fail) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBuffer]);
  if (!buf) return read_fail;
  // The one chain runs on across buffers; the chunked chains restart inside them.
  if (chain == 0 && !cipher->start(iv)) return read_fail;
  int rc = 0;
  off_t at = p;
  while (span > 0) {
    size_t n = span < static_cast<off_t>(kBuffer) ? static_cast<size_t>(span) : kBuffer;
    if (fseeko(f, at, SEEK_SET) != 0 || std::fread(buf.get(), 1, n, f) != n) {
      rc = read_fail;
      break;
    }
    std::span<uint8_t> bytes(buf.get(), n);
    if (chain == 0) {
      if (!cipher->update(bytes)) rc = read_fail;
    } else {
      static const uint8_t kZeroIv[krv::crypto::kAesIvSize] = {};
      for (size_t off = 0; rc == 0 && off < n; off += chain) {
        size_t piece = n - off < chain ? n - off : chain;
        if (!cipher->start(kZeroIv) || !cipher->update(bytes.subspan(off, piece))) rc = read_fail;
      }
    }
    if (rc != 0) break;
    if (fseeko(f, at, SEEK_SET) != 0 || std::fwrite(buf.get(), 1, n, f) != n) {
      rc = krv::file_code::kWriteFailed;
      break;
    }
    at += static_cast<off_t>(n);
    span -= static_cast<off_t>(n);
  }
  krv::wipe(buf.get(), kBuffer);
  if (std::fflush(f) != 0 && rc == 0) rc = krv::file_code::kWriteFailed;
  std::clearerr(f);
  fseeko(f, p, SEEK_SET);
  return rc;
}

bool set_key(AesCbc* cipher, const uint8_t* key, size_t size, uint8_t enc) {
  return cipher->init(std::span<const uint8_t>(key, size), enc ? AesCbc::Dir::kEncrypt : AesCbc::Dir::kDecrypt);
}

// The chunked form over the rest of the file: every 2048-byte chunk from the position is an
// independent AES-256-CBC encryption from a zero IV under the same key schedule.
int chunked_to_end(FILE* f, const uint8_t* key, uint8_t enc, int misfit) {
  off_t p;
  off_t rest = rest_of(f, &p);
  if (rest < 0 || rest % kAesBlock != 0) return misfit;
  AesCbc c;
  if (!set_key(&c, key + krv::key_block::kKey, kAesKeySize, enc)) return misfit;
  return transform_span(f, p, rest, &c, nullptr, kChain, misfit);
}

}  // namespace

int krv_file_aes(FILE* f, int len, const uint8_t* key, uint8_t enc) {
  if (!f || !key) return code::kNoFile;
  off_t p;
  off_t rest = rest_of(f, &p);
  if (rest < 0 || len < 0 || rest < len || len % kAesBlock != 0) return code::kMisfit;
  uint8_t block[krv::key_block::kSize];
  std::memcpy(block, key, sizeof block);
  AesCbc c;
  int rc = set_key(&c, block + krv::key_block::kKey, kAesKeySize, enc)
               ? transform_span(f, p, len, &c, block + krv::key_block::kIv, 0, code::kMisfit)
               : code::kMisfit;
  krv::wipe(block, sizeof block);
  return rc;
}

int krv_file_aes_u6(FILE* f, int /*len*/, const uint8_t* key, uint8_t enc, int /*step*/) {
  if (!f || !key) return code::kU6NoFile;
  return chunked_to_end(f, key, enc, code::kU6Misfit);
}

int krv_file_aes_u7(FILE* f, int /*len*/, uint8_t* key, uint8_t enc, int /*step*/) {
  if (key) {
    uint8_t derived[krv::crypto::kSha256Size];
    if (!krv::crypto::sha256(std::span<const uint8_t>(key + krv::key_block::kKey, kAes128KeySize), derived))
      return code::kU7NoFile;
    std::memcpy(key + krv::key_block::kKey, derived, sizeof derived);
    krv::wipe(derived, sizeof derived);
  }
  if (!f || !key) return code::kU7NoFile;
  return chunked_to_end(f, key, enc, code::kU7Misfit);
}

int krv_file_aes_u7_128(FILE* f, int len, const uint8_t* key, uint8_t enc, int /*step*/) {
  if (!f || !key) return code::kU7Aes128NoFile;
  off_t p;
  off_t rest = rest_of(f, &p);
  std::printf("krv log : file pos = 0x%x fileLen = 0x%x aes len = 0x%x\n",
              static_cast<unsigned>(p), static_cast<unsigned>(rest), static_cast<unsigned>(len));
  if (rest < 0 || len < 0 || rest < len || len % kAesBlock != 0) return code::kU7Aes128Misfit;
  std::printf("krv log : r40 bl2 enc size=0x%x step=0x%x\n", static_cast<unsigned>(len),
              static_cast<unsigned>(kChain));
  AesCbc c;
  if (!set_key(&c, key + krv::key_block::kKey, kAes128KeySize, enc)) return code::kU7Aes128Misfit;
  return transform_span(f, p, len, &c, nullptr, kChain, code::kU7Aes128Misfit);
}
