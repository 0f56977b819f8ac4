// The header and stage checks of the image checker, for both FIP header forms.
//
// v3: the header carries the BL2 signer's signature in its last K bytes over the SHA-256 of
// bytes [0x10, 0x4000 - K); each BL31, BL32 and BL33 stage is an ImgHdrV3 and its payload, the
// header's signature in its last K bytes over [0x10, 0x290 - K) and the payload's digest at
// 0x30. What the writers encrypt (the header with the eFuse key, a stage with its record's key)
// is decrypted in place when it does not read as plain. BL30 goes into the image as the
// 2 KiB-chunk-encrypted signed BL30 file, which carries a keymax package and its own chain.
//
// v2: header and stages are control-block files whose block is RSA-wrapped with the signer's
// key; the header's payload is AES-encrypted under the key its block holds.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "boot/fip_hdr.h"
#include "boot/fip_hdr_v2.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/file_aes.h"
#include "fileio/secret.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/stage_sig.h"
#include "keys/key_matrix.h"
#include "keys/keymax_pkg.h"
#include "keys/signed_blk.h"
#include "verify/min_rsa.h"
#include "verify/sig_check.h"
#include "verify/sig_check_internal.h"

namespace krv::sig_check {

ChainKeys g_bl2_chain;

bool fip_v3_header_plain(std::span<const uint8_t> hdr) {
  return hdr.size() >= fip_hdr_v3::kTocHdr + fip_toc_hdr::kSize &&
         load_le32(hdr, fip_hdr_v3::kTocHdr + fip_toc_hdr::kName) == fip_toc_hdr::kNameValue &&
         load_le32(hdr, fip_hdr_v3::kTocHdr + fip_toc_hdr::kSerial) == fip_toc_hdr::kSerialValue;
}

}  // namespace krv::sig_check

namespace {

namespace sc = krv::sig_check;
namespace sbf = krv::signed_blk_file;
using krv::in_bounds;
using krv::load_le16;
using krv::load_le32;
using krv::load_le64;
using sc::kDigestSize;

constexpr size_t kAesKeySize = 32;
constexpr size_t kAesBlock = 16;
// The magic that a plain image header and a plain signed block start with.
constexpr char kKrvMagic[] = "@KRV";

// The BL2 signer's RsaPubKey as the image check's chain check verified it (the image check has
// found the same key at the BL2's 0xb70), empty when no image check runs.
std::span<const uint8_t> bl2_key() { return sc::g_bl2_chain.signer; }

// RSA PKCS#1 v1.5 signature in the last K bytes of data[0, end) over the SHA-256 of
// data[from, end - K), K the key's length.
bool tail_signature_ok(std::span<const uint8_t> key, std::span<const uint8_t> data, size_t from, size_t end) {
  const size_t k = sc::key_bytes(key);
  if (k == 0 || end > data.size() || end < from + k) return false;
  uint8_t digest[kDigestSize];
  krv::crypto::sha256(data.subspan(from, end - k - from), digest);
  uint32_t work[min_rsa::kWorkWords];
  return rsa_verify(key, data.subspan(end - k, k), std::span(digest), work) == 1;
}

// v3 header: plain when its FipTocHdr reads as such.
int check_header_v3(std::span<uint8_t> data, std::span<const uint8_t> key) {
  if (data.size() < fip_hdr_v3::kSize) {
    std::printf("krv log : FIP header of 0x%zx bytes is shorter than 0x%zx\n", data.size(), fip_hdr_v3::kSize);
    return sig_check_code::kStageBounds;
  }
  const std::span<uint8_t> hdr = data.first(fip_hdr_v3::kSize);
  if (!sc::fip_v3_header_plain(hdr)) {
    if (g_pAESKey.size() < krv::key_block::kSize) {
      std::printf("krv log : FIP header is encrypted and the eFuse pattern holds no AES key\n");
      return sig_check_code::kHeaderNoAesKey;
    }
    sc::aes256_cbc_decrypt(g_pAESKey.first(kAesKeySize), g_pAESKey.subspan(kAesKeySize, kAesBlock), hdr);
  }
  return tail_signature_ok(key, hdr, fip_hdr_v3::kTocHdr, fip_hdr_v3::kSize) ? 0 : 14316;
}

// v3 BL31, BL32, BL33: ImgHdrV3 and payload, encrypted from the header on with the stage's key.
int check_stage_v3(std::span<uint8_t> data, std::span<const uint8_t> key, std::span<const uint8_t> aes) {
  if (data.size() < img_hdr_v3::kSize) {
    std::printf("krv log : stage of 0x%zx bytes is shorter than its image header\n", data.size());
    return sig_check_code::kStageBounds;
  }
  if (!krv::text_at(data, img_hdr_v3::kMagic, kKrvMagic))
    sc::aes256_cbc_decrypt(aes.first(kAesKeySize), aes.subspan(kAesKeySize, kAesBlock), data);
  if (!tail_signature_ok(key, data, img_hdr_v3::kHashedFrom, img_hdr_v3::kSize)) return 14316;
  const uint64_t payload = load_le64(data, img_hdr_v3::kPayloadSize);
  if (payload > data.size() - img_hdr_v3::kSize) {
    std::printf("krv log : image header payload size 0x%llx runs past the stage of 0x%zx bytes\n",
                static_cast<unsigned long long>(payload), data.size());
    return sig_check_code::kStageBounds;
  }
  uint8_t digest[kDigestSize];
  krv::crypto::sha256(data.subspan(img_hdr_v3::kSize, payload), digest);
  return std::memcmp(digest, data.data() + img_hdr_v3::kPayloadDigest, kDigestSize) == 0 ? 0 : 14333;
}

// v3 BL30: the signed BL30 file (keymax package, then the BL30 block), 2 KiB-chunk-encrypted
// with its record's key unless it reads as plain. The header records no key for BL30, so its
// chain must be the BL2's: a keymax package with the BL2's root-key hash and user key matrix, and
// the BL30 block signed by the BL2's key. A BL30 of another package under the same root keys
// fails here.
int check_bl30_v3(std::span<uint8_t> data, std::span<const uint8_t> aes) {
  if (data.size() < krv::keymax_pkg::kSize) {
    std::printf("krv log : BL30 of 0x%zx bytes is shorter than its keymax package\n", data.size());
    return sig_check_code::kStageBounds;
  }
  if (!krv::text_at(data, sbf::kFillerSize, kKrvMagic)) sc::aes256_cbc_decrypt_chunks(aes.first(kAesKeySize), data);

  const sc::ChainKeys& bl2 = sc::g_bl2_chain;
  const std::span<uint8_t> chain = data.subspan(sbf::kFillerSize);
  const std::span<const uint8_t> pair = sc::first_block_matrices(chain);
  uint8_t bl30_root[kDigestSize], bl2_root[kDigestSize];
  if (pair.empty() || krv_key_matrix_hash(pair.first(key_max::kSize), std::span(bl30_root)) != 0 ||
      krv_key_matrix_hash(bl2.root, std::span(bl2_root)) != 0 ||
      std::memcmp(bl30_root, bl2_root, kDigestSize) != 0) {
    std::printf("krv log : BL30 keymax root key hash differs from the eFuse's\n");
    return 20836;
  }
  if (chain.size() >= krv::blk_hdr::kSize && load_le32(chain, krv::blk_hdr::kSigType) == 0 &&
      krv::text_at(chain, krv::blk_hdr::kMagic, krv::blk_hdr::kMagicText)) {
    std::printf("krv log : BL30 keymax package is not signed\n");
    return sig_check_code::kChainUnsigned;
  }
  uint32_t entry = 1;
  sc::ChainKeys keys;
  if (int rc = sc::check_chain(chain, {}, &entry, &keys)) return rc;
  if (!sc::same_bytes(keys.user, bl2.user)) {
    std::printf("krv log : BL30 keymax package carries another user key matrix than the BL2's\n");
    return sig_check_code::kBl30UserMatrix;
  }
  if (!sc::same_bytes(keys.signer, bl2.signer)) {
    std::printf("krv log : BL30 is signed by another key than the BL2\n");
    return sig_check_code::kBl30Signer;
  }
  return 0;
}

}  // namespace

int krv_sig_check_buffer_v3(std::span<uint8_t> data, int index) {
  std::span<const uint8_t> key = bl2_key();
  int rc;
  if (data.empty()) {
    rc = 14216;
  } else if (index == -1) {
    rc = check_header_v3(data, key);
  } else if (index < 0 || static_cast<size_t>(index) >= fip_hdr_v3::kStageCount) {
    rc = 14254;
  } else {
    const size_t rec = fip_hdr_v3::image_rec(static_cast<size_t>(index));
    if (!in_bounds(rec, fip_image_rec::kSize, g_pFIPHdrv3.size())) {
      rc = 14254;
    } else {
      std::span<const uint8_t> r = g_pFIPHdrv3.subspan(rec, fip_image_rec::kSize);
      std::span<const uint8_t> aes = r.subspan(fip_image_rec::kAesKey, krv::key_block::kSize);
      if (index == 0) {
        rc = check_bl30_v3(data, aes);
      } else {
        key = r.subspan(fip_image_rec::kPubKey, rsa_pub_key::kSize);
        rc = check_stage_v3(data, key, aes);
      }
    }
  }
  std::printf("krv log : R-%d check %s!\n", sc::key_bits(key), rc == 0 ? "pass" : "fail");
  return rc;
}

namespace {

// The key that a v2 stage's digest names among the header's ten key records.
std::span<const uint8_t> v2_stage_key(int index) {
  const size_t want = fip_hdr_v2::kKeyDigests + kDigestSize * static_cast<size_t>(index);
  if (!in_bounds(want, kDigestSize, g_pFIPHdr.size())) return {};
  for (size_t j = 0; j < fip_hdr_v2::kTocCount; ++j) {
    const size_t rec = fip_hdr_v2::kPubKeyRecs + pub_key_rec::kSize * j;
    if (!in_bounds(rec, pub_key_rec::kSize, g_pFIPHdr.size())) break;
    if (std::memcmp(g_pFIPHdr.data() + rec + pub_key_rec::kDigest, g_pFIPHdr.data() + want, kDigestSize) == 0)
      return g_pFIPHdr.subspan(rec + pub_key_rec::kPubKey, rsa_pub_key::kSize);
  }
  return {};
}

int ctrl_blk_out_of_data(const char* field, uint32_t value, size_t size) {
  std::printf("krv log : control block %s 0x%x lies outside the data of 0x%zx bytes\n", field, value, size);
  return sig_check_code::kCtrlBlkBounds;
}

}  // namespace

int krv_sig_check_buffer(std::span<uint8_t> data, int index) {
  using namespace ctrl_blk;
  std::span<const uint8_t> key;
  if (index == -1) {
    key = bl2_key();
  } else {
    if (index >= 0 && static_cast<size_t>(index) < fip_hdr_v2::kTocCount) key = v2_stage_key(index);
    if (key.empty()) {
      std::printf("krv log : no key record of the FIP header matches stage %d\n", index);
      return sig_check_code::kNoStageKey;
    }
  }
  if (data.size() < kSize) return ctrl_blk_out_of_data("size", kSize, data.size());
  if (krv_ctrl_blk_check(data.first(kSize)) == 0) return 14156;

  uint32_t work[min_rsa::kWorkWords];
  const size_t k = 4 * size_t{sc::key_words(key)};
  int rc = krv_ctrl_blk_unwrap(data.first(kSize), k, [&](std::span<uint8_t> chunk) { mod_pow_F4(key, chunk, work); });
  std::printf("krv log : R%d", sc::key_bits(key));
  if (rc != 0) {
    std::printf(" check fail with ERR = %d\n", rc);
    return rc;
  }
  std::printf(" check pass!\n");

  krv::SecretBuffer block(kSize);
  std::memcpy(block.data(), data.data(), kSize);
  const uint32_t moved_at = load_le32(block, kPayloadLen);
  const uint16_t moved_len = load_le16(block, kBlkSize);
  if (!in_bounds(moved_at, moved_len, data.size()) || moved_at < moved_len)
    return ctrl_blk_out_of_data("payload length", moved_at, data.size());
  std::memcpy(data.data(), data.data() + moved_at, moved_len);
  std::memset(data.data() + moved_at, 0xAA, moved_len);

  const uint32_t hashed = load_le32(block, kHashedLen);
  if (hashed > data.size()) return ctrl_blk_out_of_data("hashed length", hashed, data.size());
  uint8_t digest[kDigestSize];
  krv::crypto::sha256(data.first(hashed), digest);
  if (std::memcmp(digest, block.data() + kDigest, kDigestSize) != 0) return 14168;

  if (index != -1) {
    std::memcpy(data.data() + moved_at, data.data(), moved_len);
    std::memcpy(data.data(), block.data(), kSize);
    return 0;
  }
  if (load_le16(block, kEncrypted) != 0) {
    const uint32_t encrypted = load_le32(block, kEncryptedLen);
    if (encrypted > data.size()) return ctrl_blk_out_of_data("encrypted length", encrypted, data.size());
    sc::aes256_cbc_decrypt(block.span().subspan(kAesKey, kAesKeySize), block.span().subspan(kAesIv, kAesBlock),
                           data.first(encrypted));
  }
  return 0;
}
