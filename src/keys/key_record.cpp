#include "keys/key_record.h"

#include <mbedtls/bignum.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/input_file.h"
#include "keys/rsa_key.h"

namespace krv {

int key_size_code(size_t n_bytes) {
  switch (n_bytes) {
    case 128: return 1;
    case 256: return 2;
    case 512: return 3;
    case 1024: return 4;
    default: return 0;
  }
}

const char* key_tag(int type) {
  static constexpr const char* kTags[] = {"R1SA", "R2SA", "R4SA", "R8SA",
                                          "R1HA", "R2HA", "R4HA", "R8HA"};
  // Types 1..4 are the size codes themselves and 5..8 the same codes plus 4, so a 512-byte modulus
  // (code 3) gives "R4SA" as type 3 and "R4HA" as type 7. Type 0, the unusable record, gets no
  // tag.
  if (type < 1 || type > 8) return nullptr;
  return kTags[type - 1];
}

void key_hdr_prepare(std::span<uint8_t> record) {
  std::memset(record.data(), 0, key_hdr::kSize);
  store_text(record, key_hdr::kMagic, key_hdr::kMagicText);
  store_le32(record, key_hdr::kLength, key_hdr::kSize);
  record[key_hdr::kVersion] = 1;
  record[key_hdr::kHdrSize] = key_hdr::kSize;
}

void make_time_id(std::span<uint8_t> out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  // Fourteen date and time digits and two random digits make the 16 characters; the mask keeps the
  // number at 63 or less, so it fits two digits. snprintf also writes a terminator, which the
  // 16-byte copy below drops.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, std::rand() & 63);
  std::memcpy(out.data(), text, time_id::kSize);
}

}  // namespace krv

namespace {

using krv::load_le32;
using krv::store_le16;
using krv::store_le32;
namespace ks = krv::key_slot;
namespace rkf = krv::rsa_key_file;
using krv::RsaCtx;

// The eight slots of a binary key file (a key package begins with one; the 1696-byte three-slot
// form leaves slots 3..7 zero). Empty when the file does not open or has any other size.
std::vector<uint8_t> read_key_slots(const char* path) {
  if (!path) return {};
  krv::FilePtr f = krv::open_input(path);
  if (!f) return {};
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return {};
  long size = std::ftell(f.get());
  if (size != static_cast<long>(rkf::kSize) && size != static_cast<long>(rkf::kKeyPackageSize) &&
      size != static_cast<long>(rkf::kThreeSlotShortSize))
    return {};
  std::rewind(f.get());
  std::vector<uint8_t> slots(rkf::kSlotsSize, 0);
  // A larger file is cut to its slot area and the three-slot form fills only the front of the
  // zeroed buffer; a short read counts as failure.
  size_t want = std::min<size_t>(slots.size(), static_cast<size_t>(size));
  if (std::fread(slots.data(), 1, want, f.get()) != want) return {};
  return slots;
}

// The pointer reaches into `slots`, so it is valid only while that vector lives; the builders copy
// from it into their items.
const uint8_t* slot_value(const std::vector<uint8_t>& slots, size_t slot) {
  return slots.data() + rkf::slot_offset(slot) + ks::kValue;
}

// A slot's word count, or -1 when its bytes would not fit the slot's 544-byte component.
long slot_words(const std::vector<uint8_t>& slots, size_t slot) {
  // The count comes straight from the file. Bounding it before it is multiplied by 4 keeps the
  // later copies inside the slot and inside an item's 1024-byte data array.
  uint32_t w = load_le32(slots, rkf::slot_offset(slot) + ks::kWordCount);
  return w > ks::kMaxWords ? -1 : static_cast<long>(w);
}

// `length` is what the blob will hold and `data_len` what is copied now. Where `length` is larger,
// the rest is padding that must already be zero, since this function does not clear it.
void set_item(KeyItemRec& item, uint16_t type, size_t offset, size_t length, const uint8_t* data,
              size_t data_len) {
  item.type = type;
  item.offset = static_cast<uint16_t>(offset);
  item.length = static_cast<uint16_t>(length);
  item.reserved = 0;
  if (data_len) std::memcpy(item.data, data, data_len);
}

// RR = 2^(128 k) mod N with k the 64-bit limbs of an nN-byte N, i.e. R^2 mod N for
// R = 2^(64 k); written as nN little-endian bytes.
bool compute_rr(const uint8_t* n, size_t n_len, uint8_t* out) {
  krv::ScopedMpis<2> m;
  mbedtls_mpi* N = &m.v[0];
  mbedtls_mpi* X = &m.v[1];
  size_t k = (n_len + 7) / 8;
  return mpi_read_binary_x(N, n, n_len) == 0 && mbedtls_mpi_lset(X, 1) == 0 &&
         mbedtls_mpi_shift_l(X, 128 * k) == 0 && mbedtls_mpi_mod_mpi(X, X, N) == 0 &&
         mbedtls_mpi_write_binary_le(X, out, n_len) == 0;
}

// n0inv = -1/N mod 2^32, as the low 32 bits of (2^32 - N mod 2^32)^-1 mod 2^33. Fails for an
// even N, which has no such inverse.
bool compute_n0inv(uint32_t n0, uint32_t* out) {
  krv::ScopedMpis<3> m;
  mbedtls_mpi* X = &m.v[0];
  mbedtls_mpi* Y = &m.v[1];
  mbedtls_mpi* Z = &m.v[2];
  uint8_t z[8] = {};
  if (mbedtls_mpi_lset(Y, 2) != 0 || mbedtls_mpi_shift_l(Y, 32) != 0) return false;
  uint32_t neg = static_cast<uint32_t>(0u - n0);
  if (mbedtls_mpi_lset(X, 0) != 0) return false;
  uint8_t nb[4];
  krv::store_le32(nb, 0, neg);
  if (mbedtls_mpi_read_binary_le(X, nb, sizeof nb) != 0) return false;
  if (mbedtls_mpi_inv_mod(Z, X, Y) != 0) return false;
  if (mbedtls_mpi_write_binary_le(Z, z, sizeof z) != 0) return false;
  *out = load_le32(z, 0);
  return true;
}

// Writes the item headers and data into the blob and completes the record: shared by the v2,
// v3 and in-memory builders. `total` is the blob length the item builder stored.
int build_record(int hash_form, int size_code, std::span<const KeyItemRec> items, uint32_t total,
                 std::span<uint8_t> blob, std::span<uint8_t> record, uint32_t base) {
  const size_t n_items = items.size();
  const size_t table = key_item::kSize * n_items;
  // Nothing of an unusable key reaches the blob; its record keeps type 0 and gets no tag, so it
  // can never be taken for a hash-form entry.
  bool usable = size_code >= 1 && size_code <= 4 && total >= table && total <= blob.size() &&
                record.size() >= key_hdr::kSize;
  // The offsets and lengths are stored as u16. `base` is tested first so that the subtraction
  // cannot wrap; a 1076-byte blob may start at 64460 at the latest.
  if (usable && !hash_form && (base > 0x10000u || total > 0x10000u - base)) usable = false;
  if (!usable) {
    if (record.size() >= key_hdr::kSize) record[key_hdr::kType] = 0;
    return 0;
  }
  // `pos` runs on from the headers into the data, so the data lands at the offsets in the headers
  // only if the info function counted the same number of items and laid them out in the same
  // order.
  size_t pos = 0;
  for (const KeyItemRec& it : items) {
    store_le16(blob, pos + key_item::kType, it.type);
    store_le16(blob, pos + key_item::kOffset, it.offset);
    store_le16(blob, pos + key_item::kLength, it.length);
    store_le16(blob, pos + key_item::kZero, it.reserved);
    pos += key_item::kSize;
  }
  for (const KeyItemRec& it : items) {
    if (!krv::in_bounds(pos, it.length, total) || it.length > sizeof it.data) {
      record[key_hdr::kType] = 0;
      return 0;
    }
    std::memcpy(blob.data() + pos, it.data, it.length);
    pos += it.length;
  }

  int type = size_code;
  // Stays 0 in the hash form, the same result as for an unusable key, so a caller tells the two
  // apart by the record's type byte.
  int result = 0;
  if (hash_form) {
    type = size_code + 4;
    // Only the item data is hashed, not the headers. The digest fills 0x10..0x2f, the bytes that
    // the key form uses for its item, offset and time fields, so a record can carry just one of
    // the two.
    krv::crypto::sha256(std::span<const uint8_t>(blob.data() + table, total - table),
                        record.data() + key_hdr::kHash);
  } else {
    krv::make_time_id(record.subspan(key_hdr::kTimeId, time_id::kSize));
    record[key_hdr::kItemCount] = static_cast<uint8_t>(n_items);
    record[key_hdr::kItemSize] = key_item::kSize;
    store_le16(record, key_hdr::kBlobOffset, static_cast<uint16_t>(base));
    store_le16(record, key_hdr::kBlobLength, static_cast<uint16_t>(total));
    store_le16(record, key_hdr::kDataOffset, static_cast<uint16_t>(base + table));
    store_le16(record, key_hdr::kDataLength, static_cast<uint16_t>(total - table));
    // Adds to the 48 that key_hdr_prepare stored, giving 1124 for a 1076-byte blob. Building twice
    // into one record without preparing it again would count the blob twice.
    store_le32(record, key_hdr::kLength, load_le32(record, key_hdr::kLength) + total);
    result = static_cast<int>(total);
  }
  record[key_hdr::kType] = static_cast<uint8_t>(type);
  krv::store_text(record, key_hdr::kTag, krv::key_tag(type));
  return result;
}

void zero_items(std::span<KeyItemRec> items) {
  // Clears the data arrays as well, because padding and reserved fields go from here into the blob
  // and padding into the digest; stale bytes would change the hash of the same key.
  for (KeyItemRec& it : items) std::memset(&it, 0, sizeof it);
}

// The zeroed item records of one v2 item-builder call (from a file or a context) and the blob
// length it stores; the record takes N and E only, never D.
struct V2Items {
  std::array<KeyItemRec, key_blob::kV2ItemsWithD> items;
  int total = 0;
  V2Items() { zero_items(items); }
  int record(int hash_form, int size_code, std::span<uint8_t> blob, std::span<uint8_t> record,
             uint32_t base) const {
    return build_record(hash_form, size_code,
                        std::span<const KeyItemRec>(items.data(), key_blob::kV2Items),
                        static_cast<uint32_t>(total), blob, record, base);
  }
};

}  // namespace

int krv_create_key_info_from_file_x(const char* path, std::span<KeyItemRec, 5> items,
                                    uint32_t* total) {
  std::vector<uint8_t> slots = read_key_slots(path);
  if (slots.empty()) return 0;
  long w_n = slot_words(slots, rkf::kN);
  long w_e = slot_words(slots, rkf::kE);
  if (w_n < 0 || w_e < 0) return 0;
  const size_t n_len = 4 * static_cast<size_t>(w_n);
  const size_t e_len = 4 * static_cast<size_t>(w_e);
  // N and RR are padded to 512 bytes, so smaller keys share one layout. With a one-word E, a
  // 2048-bit key has its data at 40, 552, 556, 1068 and 1072 and a total of 1076.
  const size_t l = std::max(n_len, key_blob::kV3MinNumber);
  const uint8_t* n = slot_value(slots, rkf::kN);

  size_t off = key_item::kSize * key_blob::kV3Items;
  set_item(items[0], key_item::kTypeN, off, l, n, n_len);
  off += l;
  set_item(items[1], key_item::kTypeE, off, e_len, slot_value(slots, rkf::kE),
           std::min<size_t>(e_len, 4));
  off += e_len;

  uint8_t rr[ks::kValueSize] = {};
  uint32_t n0inv = 0;
  // A zero-length or even modulus ends here with code 0. `total` is not yet stored, so the
  // caller's initial 0 stands.
  if (n_len == 0 || !compute_rr(n, n_len, rr) || !compute_n0inv(load_le32(slots, 0), &n0inv))
    return 0;
  set_item(items[2], key_item::kTypeRR, off, l, rr, n_len);
  off += l;

  // The blob must describe a key the loader accepts (this also sets the key-format flag as any
  // binary load does).
  {
    RsaCtx rsa;
    if (krv_pq_load_rsa_key_file(&rsa.ctx, path) != 0) return 0;
  }

  uint8_t word[4];
  store_le32(word, 0, n0inv);
  set_item(items[3], key_item::kTypeN0inv, off, 4, word, 4);
  off += 4;
  // Counts the words of the real modulus, not of the padded item: 64 for a 2048-bit key whose N
  // item takes 512 bytes.
  store_le32(word, 0, static_cast<uint32_t>(n_len / 4));
  set_item(items[4], key_item::kTypeWords, off, 4, word, 4);
  off += 4;
  if (total) *total = static_cast<uint32_t>(off);
  return krv::key_size_code(n_len);
}

int krv_create_key_info_from_file(const char* path, std::span<KeyItemRec, 3> items, int* total,
                                  int with_d) {
  std::vector<uint8_t> slots = read_key_slots(path);
  if (slots.empty()) return 0;
  long w_n = slot_words(slots, rkf::kN);
  long w_e = slot_words(slots, rkf::kE);
  long w_d = with_d ? slot_words(slots, rkf::kD) : 0;
  if (w_n < 0 || w_e < 0 || w_d < 0) return 0;
  const size_t n_len = 4 * static_cast<size_t>(w_n);
  const size_t e_len = 4 * static_cast<size_t>(w_e);
  const size_t d_len = 4 * static_cast<size_t>(w_d);

  // Data starts after the headers, so asking for D moves every offset by 8. For a 256-byte N and a
  // 4-byte E, N lies at 16 and E at 272 with a total of 276; with a 256-byte D they move to 24 and
  // 280, D starts at 284 and the total is 540.
  size_t off = key_item::kSize * (with_d ? key_blob::kV2ItemsWithD : key_blob::kV2Items);
  set_item(items[0], key_item::kTypeN, off, n_len, slot_value(slots, rkf::kN), n_len);
  off += n_len;
  set_item(items[1], key_item::kTypeE, off, e_len, slot_value(slots, rkf::kE), e_len);
  off += e_len;
  if (with_d) {
    set_item(items[2], key_item::kTypeD, off, d_len, slot_value(slots, rkf::kD), d_len);
    off += d_len;
  }
  if (total) *total = static_cast<int>(off);
  // A length without a code, such as 384 bytes, still has its items and total filled in; it is the
  // 0 returned here that makes build_record refuse the key.
  return krv::key_size_code(n_len);
}

int krv_create_key_from_file(int hash_form, const char* path, std::span<uint8_t> blob,
                             std::span<uint8_t> record, uint32_t base) {
  V2Items v;
  const int code = krv_create_key_info_from_file(path, v.items, &v.total, 0);
  return v.record(hash_form, code, blob, record, base);
}

int krv_create_key_from_file_x(int hash_form, const char* path, std::span<uint8_t> blob,
                               std::span<uint8_t> record, uint32_t base) {
  std::array<KeyItemRec, key_blob::kV3Items> items;
  zero_items(items);
  uint32_t total = 0;
  int code = krv_create_key_info_from_file_x(path, items, &total);
  return build_record(hash_form, code, items, total, blob, record, base);
}

int krv_create_key_info_from_ctx(const mbedtls_rsa_context* ctx, std::span<KeyItemRec, 3> items,
                                 int* total, int with_d) {
  if (!ctx) return 0;
  const size_t len = ctx->len;
  // Must come before the exports, which write `len` bytes into a 1024-byte array.
  if (len > sizeof items[0].data) return 0;
  size_t off = key_item::kSize * (with_d ? key_blob::kV2ItemsWithD : key_blob::kV2Items);
  items[0].type = key_item::kTypeN;
  items[0].offset = static_cast<uint16_t>(off);
  items[0].length = static_cast<uint16_t>(len);
  if (mbedtls_mpi_write_binary_le(&ctx->N, items[0].data, len) != 0) return 0;
  off += len;
  items[1].type = key_item::kTypeE;
  items[1].offset = static_cast<uint16_t>(off);
  items[1].length = 4;
  // The export fails when E needs more than 32 bits. A key file copies E at its own word count
  // instead, so both routes give the same v2 digest only if the file holds E as one word and N at
  // the same length.
  if (mbedtls_mpi_write_binary_le(&ctx->E, items[1].data, 4) != 0) return 0;
  off += 4;
  if (with_d) {
    items[2].type = key_item::kTypeD;
    items[2].offset = static_cast<uint16_t>(off);
    items[2].length = static_cast<uint16_t>(len);
    if (mbedtls_mpi_write_binary_le(&ctx->D, items[2].data, len) != 0) return 0;
    off += len;
  }
  if (total) *total = static_cast<int>(off);
  return krv::key_size_code(len);
}

int krv_create_key_from_ctx(int hash_form, const mbedtls_rsa_context* ctx, std::span<uint8_t> blob,
                            std::span<uint8_t> record, uint32_t base) {
  V2Items v;
  const int code = krv_create_key_info_from_ctx(ctx, v.items, &v.total, 0);
  return v.record(hash_form, code, blob, record, base);
}
