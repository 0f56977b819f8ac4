#include "keys/signed_blk.h"


#include <algorithm>
#include <array>
#include <cstring>

#include "fileio/crypto.h"
#include "fileio/bytes.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"

namespace krv {

bool signed_blk_key_area(const char* key_path, long room, BlkKeyArea& area) {
  std::vector<uint8_t> hdr(key_hdr::kSize, 0);
  key_hdr_prepare(hdr);
  std::vector<uint8_t> blob(key_blob::kBufferSize, 0);
  int len = krv_create_key_from_file_x(0, key_path, blob, hdr, signed_blk::kBlobBase);
  size_t padded = round16(len > 0 ? static_cast<size_t>(len) : 0);
  // The sign test comes first because a negative room cast to size_t would become huge and pass.
  // The last test keeps the copy below inside the source buffer.
  if (room < 0 || padded > static_cast<size_t>(room) || padded > blob.size()) return false;

  area.key_type = hdr[key_hdr::kType];
  // Sized by room, not by blob length, so the payload offset is the same for every key: a room of
  // 1208 puts it at 576 + 48 + 1208 = 1832.
  area.bytes.assign(signed_blk::kKeyHdrSize + static_cast<size_t>(room), 0);
  std::copy(hdr.begin(), hdr.end(), area.bytes.begin());
  std::copy_n(blob.begin(), padded, area.bytes.begin() + signed_blk::kKeyHdrSize);
  return true;
}

BlkParams blk_params_signed(const BlkKeyArea& area, size_t modulus_len,
                            std::span<const uint8_t> payload, uint8_t root_key_index) {
  BlkParams p;
  p.root_key_index = root_key_index;
  p.rsa_signed = true;
  p.key_type = area.key_type;
  // A 256-byte modulus gives 64 + 256 = 320, so the unused zero bytes of the signature area from
  // 320 to 576 are hashed too.
  p.span_start = static_cast<uint32_t>(signed_blk::kSigArea + modulus_len);
  p.key_area = area.bytes;
  p.payload = payload;
  return p;
}

BlkParams blk_params_digest_only(std::span<const uint8_t> payload, uint32_t span_start) {
  BlkParams p;
  p.span_start = span_start;
  p.payload = payload;
  return p;
}

std::vector<uint8_t> signed_blk_assemble(const BlkParams& params) {
  // The digest-only form still reserves a key area, left zero, which puts its payload at 576 +
  // 3504 = 4080.
  size_t key_area_size =
      params.rsa_signed ? params.key_area.size() : signed_blk::kDigestOnlyKeyAreaSize;
  size_t payload_offset = signed_blk::kKeyArea + key_area_size;
  size_t total = payload_offset + params.payload.size();

  std::array<uint8_t, blk_hdr::kSize> hdr{};
  store_text(hdr, blk_hdr::kMagic, blk_hdr::kMagicText);
  store_le32(hdr, blk_hdr::kTotal, static_cast<uint32_t>(total));
  hdr[blk_hdr::kHdrSize] = static_cast<uint8_t>(blk_hdr::kSize);
  hdr[blk_hdr::kRootKeyIndex] = params.root_key_index;
  hdr[blk_hdr::kOne1] = 1;
  hdr[blk_hdr::kOne2] = 1;
  store_le32(hdr, blk_hdr::kSigType, params.rsa_signed ? 1 : 0);
  store_le32(hdr, blk_hdr::kSigOffset, static_cast<uint32_t>(signed_blk::kSigArea));
  store_le32(hdr, blk_hdr::kSigSize, static_cast<uint32_t>(signed_blk::kSigAreaSize));
  store_le32(hdr, blk_hdr::kSpanStart, params.span_start);
  store_le32(hdr, blk_hdr::kKeyType, params.rsa_signed ? params.key_type : 0);
  store_le32(hdr, blk_hdr::kKeyAreaOffset, static_cast<uint32_t>(signed_blk::kKeyArea));
  store_le32(hdr, blk_hdr::kKeyAreaSize, static_cast<uint32_t>(key_area_size));
  store_le32(hdr, blk_hdr::kSpanLength, static_cast<uint32_t>(total - params.span_start));
  store_le32(hdr, blk_hdr::kPayloadOffset, static_cast<uint32_t>(payload_offset));
  store_le32(hdr, blk_hdr::kPayloadSize, static_cast<uint32_t>(params.payload.size()));

  std::vector<uint8_t> block(total, 0);
  std::copy(hdr.begin(), hdr.end(), block.begin());
  if (params.rsa_signed) {
    std::copy(params.key_area.begin(), params.key_area.end(),
              block.begin() + static_cast<std::ptrdiff_t>(signed_blk::kKeyArea));
  }
  std::copy(params.payload.begin(), params.payload.end(),
            block.begin() + static_cast<std::ptrdiff_t>(payload_offset));
  return block;
}

bool signed_blk_digest(std::span<const uint8_t> block, uint8_t digest[signed_blk::kDigestSize]) {
  if (block.size() < blk_hdr::kSize) return false;
  size_t start = load_le32(block, blk_hdr::kSpanStart);
  size_t len = load_le32(block, blk_hdr::kSpanLength);
  // A start below 64 would hash header bytes twice. Bytes between the header and the start stay
  // outside the digest, which leaves a place for the signature.
  if (start < blk_hdr::kSize || !in_bounds(start, len, block.size())) return false;

  krv::crypto::Sha256 sha;
  return sha.update(block.first(blk_hdr::kSize)) && sha.update(block.subspan(start, len)) &&
         sha.finish(digest);
}

int signed_blk_seal(std::span<uint8_t> block, mbedtls_rsa_context* signer) {
  uint8_t digest[signed_blk::kDigestSize];
  if (!signed_blk_digest(block, digest)) return -1;
  uint8_t* sig = block.data() + signed_blk::kSigArea;
  if (!signer) {
    // The digest-only span starts behind the digest, so writing it keeps the digest valid.
    if (load_le32(block, blk_hdr::kSpanStart) < signed_blk::kSigArea + signed_blk::kDigestSize)
      return -1;
    std::memcpy(sig, digest, sizeof digest);
    return 0;
  }
  // The signature must end where the second span starts, inside the signature area.
  size_t s = mbedtls_rsa_get_len(signer);
  if (s == 0 || s > signed_blk::kSigAreaSize ||
      load_le32(block, blk_hdr::kSpanStart) != signed_blk::kSigArea + s)
    return -1;
  return rsa_pkcs1_sign_checked(signer, digest, sig);
}

}  // namespace krv
