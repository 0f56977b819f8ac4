// RSA key-file loader: the binary slot forms, the text form and the little-endian import.
#include "keys/rsa_key.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/file_handle.h"
#include "fileio/input_file.h"

// The key checks compare limb counts with byte lengths as 8 x limbs; the formats assume it.
static_assert(sizeof(mbedtls_mpi_uint) == 8, "64-bit bignum limbs expected");

int mpi_read_binary_x(mbedtls_mpi* X, const unsigned char* buf, size_t len) {
  constexpr size_t kLimb = sizeof(mbedtls_mpi_uint);
  int ret = mbedtls_mpi_grow(X, (len + kLimb - 1) / kLimb);
  if (ret == 0) ret = mbedtls_mpi_lset(X, 0);
  if (ret != 0) return ret;
  for (size_t k = 0; k < len; ++k)
    X->p[k / kLimb] |= static_cast<mbedtls_mpi_uint>(buf[k]) << (8 * (k % kLimb));
  return 0;
}

namespace {

using namespace krv;

// Sizes X by the number of digits (4 bits each) as a fresh number would be, so that the limb
// counts the key checks compare follow the text; no digits gives 0 in one limb.
int mpi_from_hex_run(mbedtls_mpi* X, const char* s, size_t n) {
  constexpr size_t kDigitsPerLimb = 2 * sizeof(mbedtls_mpi_uint);
  int ret = mbedtls_mpi_grow(X, (n + kDigitsPerLimb - 1) / kDigitsPerLimb);
  if (ret == 0) ret = mbedtls_mpi_lset(X, 0);
  if (ret != 0) return ret;
  for (size_t j = 0; j < n; ++j) {
    char c = s[n - 1 - j];
    mbedtls_mpi_uint d;
    if (c >= '0' && c <= '9')
      d = static_cast<mbedtls_mpi_uint>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<mbedtls_mpi_uint>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<mbedtls_mpi_uint>(c - 'A' + 10);
    else
      return MBEDTLS_ERR_MPI_INVALID_CHARACTER;
    X->p[j / kDigitsPerLimb] |= d << (4 * (j % kDigitsPerLimb));
  }
  return 0;
}

// One line of a text key file: the run of hexadecimal digits at its end (after the line end, LF
// then CR, is dropped) is the number; whatever precedes it is not examined.
int read_hex_line(mbedtls_mpi* X, FILE* f) {
  char s[rsa_key_txt::kLineBuffer] = {};
  if (std::fgets(s, sizeof(s) - 1, f) == nullptr) return MBEDTLS_ERR_MPI_FILE_IO_ERROR;
  size_t len = std::strlen(s);
  if (len == rsa_key_txt::kLineMax) return MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL;
  if (len > 0 && s[len - 1] == '\n') s[--len] = '\0';
  if (len > 0 && s[len - 1] == '\r') s[--len] = '\0';
  size_t start = len;
  while (start > 0 && std::isxdigit(static_cast<unsigned char>(s[start - 1]))) --start;
  return mpi_from_hex_run(X, s + start, len - start);
}

uint32_t word_count(std::span<const uint8_t> slots, size_t slot) {
  return load_le32(slots, rsa_key_file::slot_offset(slot) + key_slot::kWordCount);
}

const uint8_t* slot_value(std::span<const uint8_t> slots, size_t slot) {
  return slots.data() + rsa_key_file::slot_offset(slot) + key_slot::kValue;
}

bool read_exact(FILE* f, std::vector<uint8_t>& buf) {
  return std::fread(buf.data(), 1, buf.size(), f) == buf.size();
}

// N, E and D of a 1920- or 1696-byte file; the import results are left to the key checks.
int load_three_slots(mbedtls_rsa_context* ctx, FILE* f) {
  std::vector<uint8_t> buf(rsa_key_file::kThreeSlotRead);
  if (!read_exact(f, buf)) return kErrKeyFileWords;
  uint32_t wn = word_count(buf, rsa_key_file::kN);
  uint32_t wd = word_count(buf, rsa_key_file::kD);
  if (wn == 0 || wn > key_slot::kMaxWords || wd > key_slot::kMaxWords) return kErrKeyFileWords;
  mpi_read_binary_x(&ctx->N, slot_value(buf, rsa_key_file::kN), 4u * wn);
  mpi_read_binary_x(&ctx->E, slot_value(buf, rsa_key_file::kE), rsa_key_file::kThreeSlotEBytes);
  mpi_read_binary_x(&ctx->D, slot_value(buf, rsa_key_file::kD), 4u * wd);
  g_nMX_RSA_keyFormat = 1;
  return 0;
}

// The eight slots of a key file or of the key file at the head of a key package; only slot 0's
// word count sizes the imports.
int load_eight_slots(mbedtls_rsa_context* ctx, FILE* f) {
  g_nMX_RSA_keyFormat = 1;
  std::vector<uint8_t> buf(rsa_key_file::kSlotsSize);
  if (!read_exact(f, buf)) return kErrKeyFileWords;
  uint32_t w = word_count(buf, rsa_key_file::kN);
  if (w == 0 || w > key_slot::kMaxWords) return kErrKeyFileWords;
  for (size_t slot = 0; slot < rsa_key_file::kSlotCount; ++slot)
    mpi_read_binary_x(rsa_component(ctx, slot), slot_value(buf, slot),
                      rsa_key_file::import_len(slot, w));
  return 0;
}

int load_text(mbedtls_rsa_context* ctx, FILE* f) {
  for (size_t slot = 0; slot < rsa_key_file::kSlotCount; ++slot) {
    int ret = read_hex_line(rsa_component(ctx, slot), f);
    if (ret != 0) return ret;
  }
  return 0;
}

}  // namespace

int krv_pq_load_rsa_key_file(mbedtls_rsa_context* ctx, const char* path) {
  if (path == nullptr || ctx == nullptr) return -1;
  g_nMX_RSA_keyFormat = 0;
  // A FIFO would block the run and a device be read without end: no key file is one.
  FilePtr f = open_input(path);
  if (!f) return -1;

  long size = -1;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) size = std::ftell(f.get());
  std::rewind(f.get());

  int ret;
  if (size == static_cast<long>(rsa_key_file::kThreeSlotSize) ||
      size == static_cast<long>(rsa_key_file::kThreeSlotShortSize))
    ret = load_three_slots(ctx, f.get());
  else if (size == static_cast<long>(rsa_key_file::kSize) ||
           size == static_cast<long>(rsa_key_file::kKeyPackageSize))
    ret = load_eight_slots(ctx, f.get());
  else
    ret = load_text(ctx, f.get());

  ctx->len = (mbedtls_mpi_bitlen(&ctx->N) + 7) / 8;
  return ret;
}

namespace {

template <class Ctx>
auto* component_of(Ctx* ctx, size_t slot) {
  decltype(&ctx->N) const parts[krv::rsa_key_file::kSlotCount] = {
      &ctx->N, &ctx->E, &ctx->D, &ctx->P, &ctx->Q, &ctx->DP, &ctx->DQ, &ctx->QP};
  return parts[slot];
}

}  // namespace

mbedtls_mpi* krv::rsa_component(mbedtls_rsa_context* ctx, size_t slot) {
  return component_of(ctx, slot);
}

const mbedtls_mpi* krv::rsa_component(const mbedtls_rsa_context* ctx, size_t slot) {
  return component_of(ctx, slot);
}

int krv::LoadedKey::load(const char* key_path) {
  int rc = krv_pq_load_rsa_key_file(&rsa.ctx, key_path);
  if (rc != 0) return rc;
  key_format = g_nMX_RSA_keyFormat;
  path = key_path;
  return 0;
}

mbedtls_rsa_context* krv::LoadedKey::use() {
  g_nMX_RSA_keyFormat = key_format;
  return &rsa.ctx;
}
