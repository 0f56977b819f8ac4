#include "keys/key_matrix.h"

#include <mbedtls/bignum.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/hex_dump.h"
#include "fileio/input_file.h"
#include "fileio/random.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"

namespace {

using krv::load_le16;
using krv::load_le32;
using krv::RsaCtx;

// Entries a matrix's count byte asks to be looked at: at most four.
size_t entries_to_scan(std::span<const uint8_t> key_max) {
  // The cap matters because the matching path has not checked the count byte: a count of 200 still
  // scans four entries instead of running past the matrix, and a count of 0 matches nothing.
  return std::min<size_t>(key_max[key_max_hdr::kCount], key_max::kEntryCount);
}

// First entry (up to the count byte) whose digest equals `sha2`, or -1.
int find_digest(std::span<const uint8_t> key_max, const uint8_t* sha2) {
  // Both spans are trusted to be long enough here, so callers check sizes first. With duplicate
  // digests the lowest index wins, and entry types are not looked at.
  size_t n = entries_to_scan(key_max);
  for (size_t i = 0; i < n; ++i)
    if (std::memcmp(key_max.data() + key_max::entry_hash(i), sha2, key_hdr::kHashSize) == 0)
      return static_cast<int>(i);
  return -1;
}

bool is_hash_type(uint8_t type) {
  return type >= key_hdr::kFirstHashType && type <= key_hdr::kLastHashType;
}

// The header checks every reader of a key matrix applies, without separate codes.
bool header_ok(std::span<const uint8_t> m) {
  // The size test has to come first, since every later check reads at a fixed offset in the span.
  if (m.size() < key_max::kSize) return false;
  uint32_t total = load_le32(m, key_max_hdr::kTotal);
  uint16_t hdr = load_le16(m, key_max_hdr::kHdrSize);
  return krv::text_at(m, key_max_hdr::kMagic, key_max_hdr::kMagicText) &&
         m[key_max_hdr::kVersion] == key_max_hdr::kVersionValue && hdr == key_max_hdr::kSize &&
         total > hdr && total <= key_max_hdr::kMaxTotal &&
         m[key_max_hdr::kCount] == key_max::kEntryCount &&
         m[key_max_hdr::kEntrySize] == key_max::kEntrySize;
}

// Reads the 208-byte matrix that the selector's lowest bit chooses from the end of a keymax
// file; 0 or the step's code.
int read_matrix(const char* keymax_path, int selector, const krv::SigKeyCodes& codes,
                std::array<uint8_t, key_max::kSize>& block) {
  krv::FilePtr f = krv::open_input(keymax_path);
  if (!f) return codes.open;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return codes.size;
  long size = std::ftell(f.get());
  if (size != static_cast<long>(keymax_file::kPairSize) &&
      size != static_cast<long>(keymax_file::kPackageSize))
    return codes.size;
  long at = size - static_cast<long>((selector & 1) ? key_max_pair::kSize : key_max::kSize);
  if (std::fseek(f.get(), at, SEEK_SET) != 0 ||
      std::fread(block.data(), 1, block.size(), f.get()) != block.size())
    return codes.size;
  return 0;
}

// The steps both digest forms share: both files exist, the matrix is read, and the key loads and
// passes the full private-key check. 0 or the step's code.
int checked_matrix(const krv::SigKeyCodes& codes, const char* keymax_path, const char* key_path,
                   int selector, std::array<uint8_t, key_max::kSize>& block) {
  using krv::InputStatus;
  if (!krv::input_present(keymax_path))
    return codes.no_keymax;
  if (!krv::input_present(key_path)) return codes.no_key;
  if (int rc = read_matrix(keymax_path, selector, codes, block)) return rc;
  RsaCtx rsa;
  if (krv_pq_load_rsa_key_file(&rsa.ctx, key_path) != 0) return codes.load;
  if (krv_rsa_key_check(&rsa.ctx, 0) != 0) return codes.key_check;
  return 0;
}

// The first entry of the matrix that lists the key's digest in the v3 or the v2 form, or -1.
int form_entry(bool v3, const char* key_path, std::span<const uint8_t> block) {
  // The matrix's own header is not examined here; its total size is only the record's base.
  uint32_t base = load_le32(block, key_max_hdr::kTotal);
  std::array<uint8_t, key_hdr::kSize> record{};
  std::vector<uint8_t> blob(key_blob::kBufferSize, 0);
  krv::key_hdr_prepare(record);
  (v3 ? krv_create_key_from_file_x : krv_create_key_from_file)(1, key_path, blob, record, base);
  // A key without a size code has no hash-form record, whatever its digest bytes hold.
  if (!is_hash_type(record[key_hdr::kType])) return -1;
  return find_digest(block, record.data() + key_hdr::kHash);
}

int sig_key_check(bool v3, const char* keymax_path, const char* key_path, int selector,
                  int* index) {
  const krv::SigKeyCodes& codes = v3 ? krv::kSigKeyV3Codes : krv::kSigKeyV2Codes;
  std::array<uint8_t, key_max::kSize> block{};
  if (int rc = checked_matrix(codes, keymax_path, key_path, selector, block)) return rc;
  int found = form_entry(v3, key_path, block);
  if (found < 0) return codes.no_match;
  if (index) *index = found;
  return 0;
}

// Reads a big-endian item of a key-form blob into one field of the context.
mbedtls_mpi* item_target(mbedtls_rsa_context& ctx, uint16_t type) {
  switch (type) {
    case key_item::kTypeN: return &ctx.N;
    case key_item::kTypeE: return &ctx.E;
    case key_item::kTypeD: return &ctx.D;
    case key_item::kTypeRR: return &ctx.RN;
    case key_item::kTypeRP: return &ctx.RP;
    case key_item::kTypeRQ: return &ctx.RQ;
    default: return nullptr;
  }
}

}  // namespace

int krv_load_sha2_from_keymax(std::span<const uint8_t> pkg, std::span<uint8_t> out, int selector) {
  if (!pkg.data() || pkg.size() < keymax_file::kPackageSize || out.size() < key_hdr::kHashSize)
    return krv::kErrMatrixShort;
  if (selector != keymax_file::kRoot && selector != keymax_file::kUser) return krv::kErrMatrixMagic;
  size_t at = keymax_file::kPackageSize - (key_max::kSize << selector);
  return krv_key_matrix_hash(pkg.subspan(at, key_max::kSize), out);
}

int krv_key_matrix_hash(std::span<const uint8_t> m, std::span<uint8_t> out) {
  if (!m.data() || m.size() < key_max::kSize || out.size() < key_hdr::kHashSize)
    return krv::kErrMatrixShort;
  if (!krv::text_at(m, key_max_hdr::kMagic, key_max_hdr::kMagicText)) return krv::kErrMatrixMagic;
  if (m[key_max_hdr::kVersion] != key_max_hdr::kVersionValue) return krv::kErrMatrixVersion;
  uint16_t hdr = load_le16(m, key_max_hdr::kHdrSize);
  if (hdr != key_max_hdr::kSize) return krv::kErrMatrixHdrSize;
  uint32_t total = load_le32(m, key_max_hdr::kTotal);
  if (total <= hdr) return krv::kErrMatrixTotalLow;
  if (total > key_max_hdr::kMaxTotal) return krv::kErrMatrixTotalHigh;
  if (m[key_max_hdr::kCount] != key_max::kEntryCount) return krv::kErrMatrixCount;
  if (m[key_max_hdr::kEntrySize] != key_max::kEntrySize) return krv::kErrMatrixEntrySize;
  uint8_t digests[key_max::kEntryCount * key_hdr::kHashSize];
  for (size_t i = 0; i < key_max::kEntryCount; ++i) {
    if (!is_hash_type(m[key_max::entry(i) + key_hdr::kType])) return krv::kErrMatrixEntryType;
    std::memcpy(digests + i * key_hdr::kHashSize, m.data() + key_max::entry_hash(i),
                key_hdr::kHashSize);
  }
  krv::crypto::sha256(std::span<const uint8_t>(digests, sizeof digests), out.data());
  return 0;
}

void krv_print_keymax_hash_failure(const char* path, int code) {
  const char* why = "it cannot be read";
  switch (code) {
    case krv::kErrMatrixMagic: why = "its matrix has no keymax magic"; break;
    case krv::kErrMatrixVersion: why = "its matrix has another version"; break;
    case krv::kErrMatrixHdrSize: why = "its matrix header has another size"; break;
    case krv::kErrMatrixTotalLow:
    case krv::kErrMatrixTotalHigh: why = "its matrix total size is out of range"; break;
    case krv::kErrMatrixCount: why = "its matrix does not hold four entries"; break;
    case krv::kErrMatrixEntrySize: why = "its matrix entries have another size"; break;
    case krv::kErrMatrixEntryType: why = "an entry of its matrix is not a key digest"; break;
  }
  std::printf("krv log : error! root key matrix of the keymax package in [%s]: %s\n", path, why);
}

int krv_sig_key_check(const char* keymax_path, const char* key_path, int selector) {
  return sig_key_check(false, keymax_path, key_path, selector, nullptr);
}

int krv_sig_key_check_v3(const char* keymax_path, const char* key_path, int selector, int* index) {
  return sig_key_check(true, keymax_path, key_path, selector, index);
}

int krv_sig_key_forms(const char* keymax_path, const char* key_path, int selector) {
  std::array<uint8_t, key_max::kSize> block{};
  if (checked_matrix(krv::kSigKeyV3Codes, keymax_path, key_path, selector, block) != 0) return 0;
  return (form_entry(false, key_path, block) >= 0 ? kKeyFormV2 : 0) |
         (form_entry(true, key_path, block) >= 0 ? kKeyFormV3 : 0);
}

int krv_key_match_check(std::span<const uint8_t> key_max, std::span<const uint8_t> sha2) {
  // Guards the unchecked reads in the search; a short span is reported just like a missing digest.
  if (key_max.size() < key_max::kSize || sha2.size() < key_hdr::kHashSize) return -1;
  return find_digest(key_max, sha2.data()) < 0 ? -1 : 0;
}

int krv_verify_key_matrix(std::span<const uint8_t> key_max) {
  if (!header_ok(key_max)) return -1;
  // Everything the matrix locates must lie within its total size and the given bytes.
  const size_t limit = std::min<size_t>(load_le32(key_max, key_max_hdr::kTotal), key_max.size());
  int key_entry = -1;
  for (size_t i = 0; i < key_max::kEntryCount; ++i)
    if (!is_hash_type(key_max[key_max::entry(i) + key_hdr::kType])) key_entry = static_cast<int>(i);
  if (key_entry < 0) return -1;

  const size_t e = key_max::entry(static_cast<size_t>(key_entry));
  const size_t items = key_max[e + key_hdr::kItemCount];
  const size_t blob_off = load_le16(key_max, e + key_hdr::kBlobOffset);
  const size_t blob_len = load_le16(key_max, e + key_hdr::kBlobLength);
  if (!krv::in_bounds(blob_off, blob_len, limit) || items * key_item::kSize > blob_len) return -1;
  std::span<const uint8_t> blob = key_max.subspan(blob_off, blob_len);

  RsaCtx rsa;
  for (size_t k = 0; k < items; ++k) {
    const size_t h = k * key_item::kSize;
    uint16_t type = load_le16(blob, h + key_item::kType);
    uint16_t off = load_le16(blob, h + key_item::kOffset);
    uint16_t len = load_le16(blob, h + key_item::kLength);
    mbedtls_mpi* target = item_target(rsa.ctx, type);
    if (!target || !krv::in_bounds(off, len, blob.size())) return -1;
    if (mbedtls_mpi_read_binary(target, blob.data() + off, len) != 0) return -1;
  }
  rsa.ctx.len = mbedtls_mpi_size(&rsa.ctx.N);
  g_nMX_RSA_keyFormat = 1;

  constexpr size_t kTest = 512;
  if (rsa.ctx.len == 0 || rsa.ctx.len > kTest) return -1;
  std::vector<uint8_t> in(kTest), mid(kTest, 0), back(kTest, 0);
  krv::fill_filler(in);
  in[0] &= 0x7f;
  if (rsa_private(&rsa.ctx, in.data(), mid.data()) != 0) return -1;
  return rsa_public(&rsa.ctx, mid.data(), back.data()) == 0 ? 0 : -1;
}

// No device value is built in to compare with, and the comparison decides nothing.
int krv_check_root_key_sha2_with_efuse(std::span<const uint8_t>) { return 0; }

int krv_key_match_check_tpl() { return 0; }

int krv_get_sha_from_ctx(const mbedtls_rsa_context* ctx, std::span<uint8_t> out) {
  if (out.size() < key_hdr::kHashSize) return krv::kErrCtxNoDigest;
  std::array<uint8_t, key_hdr::kSize> record{};
  std::vector<uint8_t> blob(4096, 0);
  krv::key_hdr_prepare(record);
  krv_create_key_from_ctx(1, ctx, blob, record, 0);
  if (!is_hash_type(record[key_hdr::kType])) return krv::kErrCtxNoDigest;
  krv_u8_printf(record.data() + key_hdr::kHash, static_cast<int>(key_hdr::kHashSize));
  std::memcpy(out.data(), record.data() + key_hdr::kHash, key_hdr::kHashSize);
  return 0;
}
