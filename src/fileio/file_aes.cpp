#include "fileio/file_aes.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "fileio/crypto.h"
#include "fileio/secret.h"
#include "fileio/file_util.h"

namespace {

// The bytes move through one buffer of this size; it is a multiple of the 2048-byte chain of
// the chunked forms, so every chain starts at a chunk boundary inside it.
constexpr size_t kBuffer = 262144;
constexpr size_t kChain = 2048;
static_assert(kBuffer % kChain == 0);

// Bytes between the stream's position p and its end; the position is left at p. -1 when the
// stream cannot seek.
off_t rest_of(FILE* f, off_t* p) {
  *p = ftello(f);
  if (*p < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(f);
  if (end < 0 || fseeko(f, *p, SEEK_SET) != 0) return -1;
  return end - *p;
}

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
  if (rest < 0 || rest % 16 != 0) return misfit;
  AesCbc c;
  if (!set_key(&c, key + krv::key_block::kKey, 32, enc)) return misfit;
  return transform_span(f, p, rest, &c, nullptr, kChain, misfit);
}

}  // namespace

int krv_file_aes(FILE* f, int len, const uint8_t* key, uint8_t enc) {
  if (!f || !key) return 1370;
  off_t p;
  off_t rest = rest_of(f, &p);
  if (rest < 0 || len < 0 || rest < len || len % 16 != 0) return 1390;
  uint8_t block[krv::key_block::kSize];
  std::memcpy(block, key, sizeof block);
  AesCbc c;
  int rc = set_key(&c, block + krv::key_block::kKey, 32, enc)
               ? transform_span(f, p, len, &c, block + krv::key_block::kIv, 0, 1390)
               : 1390;
  krv::wipe(block, sizeof block);
  return rc;
}

int krv_file_aes_u6(FILE* f, int /*len*/, const uint8_t* key, uint8_t enc, int /*step*/) {
  if (!f || !key) return 1474;
  return chunked_to_end(f, key, enc, 1494);
}

int krv_file_aes_u7(FILE* f, int /*len*/, uint8_t* key, uint8_t enc, int /*step*/) {
  if (key) {
    uint8_t derived[32];
    if (!krv::crypto::sha256(std::span<const uint8_t>(key + krv::key_block::kKey, 16), derived))
      return 1588;
    std::memcpy(key + krv::key_block::kKey, derived, sizeof derived);
    krv::wipe(derived, sizeof derived);
  }
  if (!f || !key) return 1588;
  return chunked_to_end(f, key, enc, 1619);
}

int krv_file_aes_u7_128(FILE* f, int len, const uint8_t* key, uint8_t enc, int /*step*/) {
  if (!f || !key) return 1713;
  off_t p;
  off_t rest = rest_of(f, &p);
  std::printf("krv log : file pos = 0x%x fileLen = 0x%x aes len = 0x%x\n",
              static_cast<unsigned>(p), static_cast<unsigned>(rest), static_cast<unsigned>(len));
  if (rest < 0 || len < 0 || rest < len || len % 16 != 0) return 1736;
  std::printf("krv log : r40 bl2 enc size=0x%x step=0x%x\n", static_cast<unsigned>(len),
              static_cast<unsigned>(kChain));
  AesCbc c;
  if (!set_key(&c, key + krv::key_block::kKey, 16, enc)) return 1736;
  return transform_span(f, p, len, &c, nullptr, kChain, 1736);
}
