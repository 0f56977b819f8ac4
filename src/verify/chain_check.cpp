// The chain of "@KRV" signed blocks at the head of a signed BL2 (and of a signed BL30): the
// keymax package, signed by a key of its own root matrix, then the stage block, signed by a key
// of that package's user matrix. Key-matrix entries hold KeyHashV3 digests, the SHA-256 of the
// signer's whole RsaPubKey, as the keymax writers make them.
#include <cstdio>
#include <cstring>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/hex_dump.h"
#include "keys/key_matrix.h"
#include "keys/key_record.h"
#include "keys/signed_blk.h"
#include "verify/min_rsa.h"
#include "verify/sig_check.h"
#include "verify/sig_check_internal.h"

namespace {

namespace hdr = krv::blk_hdr;
namespace signed_blk = krv::signed_blk;
using krv::in_bounds;
using krv::load_le16;
using krv::load_le32;
using krv::sig_check::kDigestSize;

constexpr uint32_t kSigDigestOnly = 0;
constexpr uint32_t kSigRsaLast = 3;

bool sig_area_size_ok(uint32_t n) { return n == 0x80 || n == 0x100 || n == 0x200; }

// One line naming the field that points outside the block.
int out_of_block(const char* field, uint32_t value, size_t size) {
  std::printf("krv log : signed block %s 0x%x lies outside the block of 0x%zx bytes\n", field, value, size);
  return sig_check_code::kBlockBounds;
}

void print_not_root_key(std::span<const uint8_t> root, const uint8_t* key_hash) {
  std::printf("krv log: PUK is not a valid root key!\n");
  std::printf("krv log : keymax...\n");
  krv_u8_printf(root.data(), static_cast<int>(key_max::kSize));
  std::printf("krv log : PUK...\n");
  krv_u8_printf(key_hash, static_cast<int>(kDigestSize));
  std::printf("krv log : \n");
}

}  // namespace

int krv_pq_verify_key_matrix(std::span<const uint8_t> m) {
  if (m.size() < key_max_hdr::kSize) return -1;
  if (!krv::text_at(m, key_max_hdr::kMagic, key_max_hdr::kMagicText)) return -1;
  if (m[key_max_hdr::kVersion] != key_max_hdr::kVersionValue) return -1;
  if (load_le16(m, key_max_hdr::kHdrSize) != key_max_hdr::kSize) return -1;
  const uint32_t total = load_le32(m, key_max_hdr::kTotal);
  if (total <= key_max_hdr::kSize || total > key_max_hdr::kMaxTotal) return -1;
  if (m[key_max_hdr::kCount] != key_max::kEntryCount) return -1;
  if (m[key_max_hdr::kEntrySize] != key_max::kEntrySize) return -1;
  return 0;
}

namespace krv::sig_check {

std::span<const uint8_t> first_block_matrices(std::span<const uint8_t> region) {
  if (region.size() < hdr::kSize) return {};
  const uint32_t total = load_le32(region, hdr::kTotal);
  if (total < hdr::kSize || total > region.size()) return {};
  const uint32_t payload = load_le32(region, hdr::kPayloadOffset);
  if (!in_bounds(payload, key_max_pair::kSize, total)) return {};
  return region.subspan(payload, key_max_pair::kSize);
}

int check_chain(std::span<const uint8_t> region, std::span<const uint8_t> key_max, uint32_t* entry,
                ChainKeys* keys) {
  if (region.size() < hdr::kSize) return out_of_block("header", hdr::kSize, region.size());
  if (!krv::text_at(region, hdr::kMagic, hdr::kMagicText)) return 13850;
  if (region[hdr::kOne1] != 1) return 13868;
  if (region[hdr::kOne2] != 1) return 13872;
  if (region[hdr::kHdrSize] != hdr::kSize) return 13875;
  if (load_le32(region, hdr::kSigOffset) != signed_blk::kSigArea) return 13880;
  const uint32_t sig_type = load_le32(region, hdr::kSigType);
  const uint32_t sig_size = load_le32(region, hdr::kSigSize);
  if (sig_type > kSigRsaLast || (sig_type != kSigDigestOnly && !sig_area_size_ok(sig_size))) return 13886;

  // Everything below lies inside the block's own total, which lies inside the region.
  const uint32_t total = load_le32(region, hdr::kTotal);
  if (total < hdr::kSize || total > region.size()) return out_of_block("total", total, region.size());
  const std::span<const uint8_t> block = region.first(total);
  const uint32_t span_start = load_le32(block, hdr::kSpanStart);
  const uint32_t span_len = load_le32(block, hdr::kSpanLength);
  if (!in_bounds(span_start, span_len, total)) return out_of_block("hashed span", span_start, total);
  const uint32_t payload = load_le32(block, hdr::kPayloadOffset);
  if (payload > total) return out_of_block("payload offset", payload, total);

  uint8_t digest[kDigestSize];
  {
    krv::crypto::Sha256 sha;
    sha.update(block.first(hdr::kSize));
    sha.update(block.subspan(span_start, span_len));
    sha.finish(digest);
  }

  if (sig_type == kSigDigestOnly) {
    // A block checked against a key matrix must be signed by one of its keys: a digest alone
    // would let any content pass behind a genuine keymax package.
    if (!key_max.empty()) return -1;
    std::printf("krv log : normal check Ln = %d\n", 13931);
    if (!in_bounds(signed_blk::kSigArea, kDigestSize, total))
      return out_of_block("digest", signed_blk::kSigArea, total);
    int cmp = std::memcmp(digest, block.data() + signed_blk::kSigArea, kDigestSize);
    if (cmp != 0) return cmp;
    if (entry) *entry = payload;
    return 0;
  }

  const uint32_t key_area = load_le32(block, hdr::kKeyAreaOffset);
  if (!in_bounds(key_area, key_hdr::kSize, total)) return out_of_block("key area", key_area, total);
  const uint16_t key_at = load_le16(block, key_area + key_hdr::kDataOffset);
  if (!in_bounds(key_at, rsa_pub_key::kSize, total)) return out_of_block("key data", key_at, total);
  const std::span<const uint8_t> key = block.subspan(key_at, rsa_pub_key::kSize);
  if (!in_bounds(signed_blk::kSigArea, sig_size, total))
    return out_of_block("signature area", signed_blk::kSigArea, total);
  uint32_t work[min_rsa::kWorkWords];
  if (!rsa_verify(key, block.subspan(signed_blk::kSigArea, sig_size), std::span(digest), work)) {
    std::printf("krv log : sig check failed...\n");
    return 14005;
  }

  uint8_t key_hash[kDigestSize];
  krv::crypto::sha256(key, key_hash);

  if (!key_max.empty()) {
    if (krv_key_match_check(key_max, std::span(key_hash)) != 0) return -1;
    if (entry) *entry += payload;
    if (keys) keys->signer = key;
    return 0;
  }

  // The matrices that the signer is checked against are the ones the image check hashed: both
  // take them from the payload offset, and the signature must cover them.
  const std::span<const uint8_t> pair = first_block_matrices(region);
  if (pair.empty()) return out_of_block("key matrices", payload, total);
  const uint64_t span_end = uint64_t{span_start} + span_len;
  if (payload < span_start || payload + uint64_t{key_max_pair::kSize} > span_end) {
    std::printf("krv log : signed block key matrices at 0x%x lie outside its signed span 0x%x+0x%x\n", payload,
                span_start, span_len);
    return sig_check_code::kUnsignedMatrices;
  }
  const std::span<const uint8_t> root = pair.subspan(key_max_pair::kRoot, key_max::kSize);
  const std::span<const uint8_t> user = pair.subspan(key_max_pair::kUser, key_max::kSize);
  if (krv_pq_verify_key_matrix(root) != 0) {
    std::printf("krv log: check keymax of root key fail!\n");
    return -1;
  }
  if (krv_key_match_check(root, std::span(key_hash)) != 0) {
    print_not_root_key(root, key_hash);
    return -1;
  }
  if (entry) *entry = total;
  if (keys) {
    keys->root = root;
    keys->user = user;
  }
  return check_chain(region.subspan(total), user, entry, keys);
}

}  // namespace krv::sig_check

int krv_sig_check_buffer_fix_x(std::span<const uint8_t> region, std::span<const uint8_t> key_max,
                               uint32_t* entry) {
  return krv::sig_check::check_chain(region, key_max, entry, nullptr);
}
