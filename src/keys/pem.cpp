#include "keys/pem.h"

#include <mbedtls/bignum.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"
#include "keys/signed_blk.h"

const char base64_map[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::array<uint8_t, 256> B64_offset = [] {
  std::array<uint8_t, 256> t{};
  t.fill(64);
  for (uint8_t v = 0; v < 64; ++v) t[static_cast<unsigned char>(base64_map[v])] = v;
  return t;
}();

int Encrypt(const uint8_t* data, int len, char* out) {
  if (!out) return 0;
  int o = 0;
  if (!data || len < 0) len = 0;
  for (int i = 0; i < len; i += 3) {
    int rest = len - i;
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (rest > 1) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (rest > 2) v |= data[i + 2];
    out[o++] = base64_map[(v >> 18) & 63];
    out[o++] = base64_map[(v >> 12) & 63];
    out[o++] = rest > 1 ? base64_map[(v >> 6) & 63] : '=';
    out[o++] = rest > 2 ? base64_map[v & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

int Decrypt(const char* text, int len, uint8_t* out) {
  if (!out) return 0;
  if (!text || len < 0) len = 0;
  len -= len % 4;  // whole groups only
  int o = 0;
  for (int i = 0; i < len; i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 6) + B64_offset[static_cast<unsigned char>(text[i + k])];
    out[o++] = static_cast<uint8_t>(v >> 16);
    out[o++] = static_cast<uint8_t>(v >> 8);
    out[o++] = static_cast<uint8_t>(v);
  }
  int drop = 0;
  if (len >= 4 && text[len - 2] == '=') drop = 2;
  else if (len >= 4 && text[len - 1] == '=') drop = 1;
  for (int k = 0; k < drop; ++k) out[--o] = 0;
  out[o] = 0;
  return o;
}

namespace {

using krv::FilePtr;

constexpr const char* kIllegal = "krv log : Illegal Korvnae RSA key file! nBlkSize=%d\n";

// Appends one component as a fixed-length INTEGER. L is 3 for E and the value's length rounded up
// to a multiple of 8 otherwise; only the lengths the format tables are written. False, with the
// length in `len`, for any other.
bool append_integer(std::vector<uint8_t>& der, const mbedtls_mpi* x, bool is_e, size_t& len) {
  size_t size = mbedtls_mpi_size(x);
  len = is_e ? 3 : (size + 7) / 8 * 8;
  if (is_e && size > 3) {
    len = size;
    return false;
  }
  if (!is_e && len != 64 && len != 128 && len != 256 && len != 512) return false;
  std::vector<uint8_t> value(len);
  if (mbedtls_mpi_write_binary(x, value.data(), len) != 0) return false;
  bool high = value[0] >= 0x80;
  switch (len) {
    case 3: der.insert(der.end(), {0x02, 0x03}); break;
    case 64: der.insert(der.end(), {0x02, 0x40}); break;
    case 128: der.insert(der.end(), {0x02, 0x81, 0x80}); break;
    default: der.insert(der.end(), {0x02, 0x82, static_cast<uint8_t>(len >> 8), 0x00}); break;
  }
  if (high && !is_e) {
    // One more value byte: the 00 that keeps the INTEGER positive.
    if (len == 64) der.back() = 0x41;
    else if (len == 128) der.back() = 0x81;
    else der.back() = 0x01;
    der.push_back(0x00);
  }
  der.insert(der.end(), value.begin(), value.end());
  mbedtls_platform_zeroize(value.data(), value.size());
  return true;
}

// Writes text in lines of 64 characters, each ended by a line feed.
void write_lines(FILE* f, const char* text, size_t n) {
  for (size_t i = 0; i < n; i += pem_key_file::kLineChars) {
    size_t k = std::min(pem_key_file::kLineChars, n - i);
    std::fwrite(text + i, 1, k, f);
    std::fputc('\n', f);
  }
}

// Encodes data, writes it in lines and decodes it again; the decoded bytes come back in `check`.
void write_base64(FILE* f, const std::vector<uint8_t>& data, std::vector<uint8_t>& check) {
  std::vector<char> text(4 * ((data.size() + 2) / 3) + 1);
  int n = Encrypt(data.data(), static_cast<int>(data.size()), text.data());
  write_lines(f, text.data(), static_cast<size_t>(n));
  check.assign(3 * static_cast<size_t>(n) / 4 + 1, 0);
  Decrypt(text.data(), n, check.data());
  mbedtls_platform_zeroize(text.data(), text.size());
}

bool same_prefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return b.size() >= a.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// On a mismatch of the self-check the writer says so and goes on. The two sides are not dumped:
// they hold the private key (or the AES key).
void report_mismatch(const char* what) { std::printf("%s\n", what); }

}  // namespace

std::optional<std::string> krv::pem_key_file_name(const char* ned_name) {
  if (!ned_name) return std::nullopt;
  return krv::derived_name("%s.pem", ned_name);
}

int krv::pem_key_file_fill(krv::OutputFile& out, const mbedtls_rsa_context* rsa, int key_bits,
                           unsigned long exponent, const uint8_t* aes_key, bool with_aes,
                           const std::tm& start) {
  FILE* f = out.get();
  const std::string& name = out.path();
  std::fprintf(f, "%s\n", pem_key_file::kBeginRsa);

  std::vector<uint8_t> der = {0x30, 0x82, 0x00, 0x00, 0x02, 0x01, 0x00};
  der.reserve(2400);
  for (size_t i = 0; i < krv::rsa_key_file::kSlotCount; ++i) {
    size_t len = 0;
    if (!append_integer(der, krv::rsa_component(rsa, i), i == krv::rsa_key_file::kE, len)) {
      std::printf(kIllegal, static_cast<int>(len));
      mbedtls_platform_zeroize(der.data(), der.size());
      return krv::kErrPemComponent;
    }
  }
  size_t body = der.size() - 4;
  der[2] = static_cast<uint8_t>(body >> 8);
  der[3] = static_cast<uint8_t>(body);

  std::vector<uint8_t> check;
  write_base64(f, der, check);
  if (!same_prefix(der, check)) report_mismatch("\nkrv log : fail to verify -> ");
  std::fprintf(f, "%s\n", pem_key_file::kEndRsa);
  mbedtls_platform_zeroize(der.data(), der.size());
  mbedtls_platform_zeroize(check.data(), check.size());

  if (with_aes) {
    std::vector<uint8_t> aes(pem_key_file::kAesSection, 0);
    if (aes_key) std::memcpy(aes.data(), aes_key, krv::crypto::kAesKeySize);
    std::fprintf(f, "%s\n", pem_key_file::kBeginAes);
    write_base64(f, aes, check);
    if (!same_prefix(aes, check)) report_mismatch("\nkrv log : fail to verify AES key -> ");
    std::fprintf(f, "%s\n", pem_key_file::kEndAes);
    mbedtls_platform_zeroize(aes.data(), aes.size());
    mbedtls_platform_zeroize(check.data(), check.size());
  }

  std::fprintf(f, "%s\n", pem_key_file::kBeginHelp);
  std::fprintf(f, "Korvane RSA%04d[E=0x%lX]%skey file\n", key_bits, exponent,
               with_aes ? " and AES " : " ");
  std::fprintf(f, "File : %s\n", name.c_str());
  std::fprintf(f, "Date : %04d/%02d/%02d %02d:%02d:%02d\n", start.tm_year + 1900,
               start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
  std::fprintf(f, "%s\n", pem_key_file::kEndHelp);
  return 0;
}

int krv_pem_key_file_write(const mbedtls_rsa_context* rsa, int key_bits, unsigned long exponent,
                           const char* ned_name, const uint8_t* aes_key, bool with_aes,
                           const std::tm& start) {
  std::optional<std::string> name = krv::pem_key_file_name(ned_name);
  krv::OutputFile out;
  if (!rsa || !name || out.open(name->c_str(), krv::Secrecy::kSecret) != krv::OutputStatus::kOk) return 0;
  int rc = krv::pem_key_file_fill(out, rsa, key_bits, exponent, aes_key, with_aes, start);
  if (rc != 0) return rc;
  if (!out.commit()) {
    std::printf("File write error: %s\n", name->c_str());
    return krv::kErrKeyFileWrite;
  }
  return 0;
}

namespace {

// One INTEGER header of the RSA section: its length and the value length L, from the byte after
// the tag (and the one or two after it). False for a header outside the format's table.
bool integer_header(const uint8_t* p, size_t avail, size_t& hdr, size_t& len) {
  if (avail < 2) return false;
  switch (p[1]) {
    case 0x03: hdr = 2; len = 3; return true;
    case 0x40: hdr = 2; len = 64; return true;
    case 0x41: hdr = 3; len = 64; return true;
    case 0x81:
      if (avail < 3) return false;
      if (p[2] == 0x80) { hdr = 3; len = 128; return true; }
      if (p[2] == 0x81) { hdr = 4; len = 128; return true; }
      return false;
    case 0x82:
      if (avail < 4 || (p[2] != 0x01 && p[2] != 0x02)) return false;
      len = p[2] == 0x01 ? 256 : 512;
      if (p[3] == 0x00) { hdr = 4; return true; }
      if (p[3] == 0x01) { hdr = 5; return true; }
      return false;
    default: return false;
  }
}

// Walks the INTEGERs after the version into N, E, D, P, Q, DP, DQ, QP.
int read_integers(mbedtls_rsa_context* ctx, const std::vector<uint8_t>& der, size_t decoded) {
  size_t end = 4 + ((static_cast<size_t>(der[2]) << 8) | der[3]);
  if (end <= 7) return 0;
  if (end > decoded) return -1;
  size_t next = 0;
  for (size_t p = 7; p < end;) {
    size_t hdr = 0, len = 0;
    if (!integer_header(der.data() + p, end - p, hdr, len)) return -1;
    if (next == krv::rsa_key_file::kSlotCount || !krv::in_bounds(p + hdr, len, end)) return -1;
    const uint8_t* v = der.data() + p + hdr;
    size_t skip = 0;
    while (skip < len && v[skip] == 0) ++skip;  // limb counts follow the significant bytes
    if (mbedtls_mpi_read_binary(krv::rsa_component(ctx, next), v + skip, len - skip) != 0) return -1;
    ++next;
    p += hdr + len;
  }
  return 0;
}

}  // namespace

int krv_d9_load_pem_key(mbedtls_rsa_context* ctx, const char* path) {
  if (!ctx || !path) return -1;
  FilePtr f = krv::open_input(path);
  if (!f) return -1;

  std::string text;
  bool in_rsa = false, begun = false, too_long = false;
  // At most 4094 characters at a time: a longer line is taken in pieces, each compared and
  // collected on its own.
  char line[4096];
  while (std::fgets(line, sizeof line - 1, f.get())) {
    size_t n = std::strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = '\0';
    if (n && line[n - 1] == '\r') line[--n] = '\0';
    if (std::strcmp(line, pem_key_file::kBeginRsa) == 0) {
      in_rsa = begun = true;
    } else if (std::strcmp(line, pem_key_file::kEndRsa) == 0) {
      in_rsa = false;
    } else if (std::strcmp(line, pem_key_file::kBeginAes) == 0) {
      begun = true;
    } else if (std::strcmp(line, pem_key_file::kEndAes) == 0) {
      // the AES section is not part of the key
    } else if (in_rsa) {
      if (text.size() + n > pem_key_file::kSectionMax) too_long = true;
      else text.append(line, n);
    }
  }
  f.reset();
  if (!begun || too_long) {
    mbedtls_platform_zeroize(text.data(), text.size());
    return -1;
  }

  std::vector<uint8_t> der(std::max<size_t>(3 * text.size() / 4 + 1, 8), 0);
  int decoded = Decrypt(text.data(), static_cast<int>(text.size()), der.data());
  mbedtls_platform_zeroize(text.data(), text.size());

  mbedtls_rsa_free(ctx);
  rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
  int rc = read_integers(ctx, der, static_cast<size_t>(decoded));
  ctx->len = mbedtls_mpi_size(&ctx->N);
  mbedtls_platform_zeroize(der.data(), der.size());
  return rc;
}

int krv_load_rsa_puk(mbedtls_rsa_context* ctx, std::span<const uint8_t> blk, uint8_t* digest) {
  if (!ctx || !digest || blk.size() < krv::blk_hdr::kSize) return -1;
  size_t rec = krv::load_le32(blk, krv::blk_hdr::kKeyAreaOffset);
  if (!krv::in_bounds(rec, key_hdr::kSize, blk.size())) return -1;
  auto hdr = blk.subspan(rec, key_hdr::kSize);
  size_t items = hdr[key_hdr::kItemCount];
  size_t blob = krv::load_le16(hdr, key_hdr::kBlobOffset);
  size_t data = krv::load_le16(hdr, key_hdr::kDataOffset);
  size_t data_len = krv::load_le16(hdr, key_hdr::kDataLength);
  if (!krv::in_bounds(blob, items * key_item::kSize, blk.size()) ||
      !krv::in_bounds(data, data_len, blk.size()))
    return -1;
  if (!krv::crypto::sha256(blk.subspan(data, data_len), digest)) return -1;

  size_t pos = data;
  for (size_t i = 0; i < items; ++i) {
    auto item = blk.subspan(blob + i * key_item::kSize, key_item::kSize);
    uint16_t type = krv::load_le16(item, key_item::kType);
    size_t len = krv::load_le16(item, key_item::kLength);
    mbedtls_mpi* x = type == key_item::kTypeN   ? &ctx->N
                     : type == key_item::kTypeE ? &ctx->E
                     : type == key_item::kTypeD ? &ctx->D
                                                : nullptr;
    if (!x || !krv::in_bounds(pos, len, data + data_len)) return -1;
    if (mbedtls_mpi_read_binary(x, blk.data() + pos, len) != 0) return -1;
    pos += len;
  }
  ctx->len = mbedtls_mpi_size(&ctx->N);
  return ctx->len == 128 || ctx->len == 256 || ctx->len == 512 ? 0 : -1;
}

int krv_rsa_check(int argc, char** argv) {
  krv::OptionVector opt = krv::parse_options(argc, argv, rsa_check_args::kOptionNames);
  const char* rsakey = opt[rsa_check_args::kRsaKey];
  const char* pemkey = opt[rsa_check_args::kPemKey];
  if (!rsakey && !pemkey) return krv::kErrRsaCheckNoKey;

  mbedtls_rsa_context rsa;
  rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  int result = 0;
  if (rsakey) {
    std::printf("krv log : verify key [%s] ...", rsakey);
    result = krv_pq_load_rsa_key_file(&rsa, rsakey);
    if (result != 0) {
      std::printf("krv log : load file fail!\n");
      mbedtls_rsa_free(&rsa);
      return result;
    }
    result = krv_rsa_key_verify(&rsa);
    std::printf(" %s!\n", result == 0 ? "pass" : "fail");
  }
  // Every key given must pass: the first failing check's code is the result.
  if (pemkey) {
    std::printf("krv log : verify key [%s] ...", pemkey);
    int pem_result = krv_d9_load_pem_key(&rsa, pemkey);
    if (pem_result != 0) {
      std::printf("load file fail!\n");
    } else {
      pem_result = krv_rsa_key_verify(&rsa);
      std::printf(" %s!\n", pem_result == 0 ? "pass" : "fail");
    }
    if (result == 0) result = pem_result;
  }
  mbedtls_rsa_free(&rsa);
  return result;
}
