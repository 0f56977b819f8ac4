// Test pieces for boot-loader images: BL2 and stage files of chosen sizes, DDR firmware files,
// readers of the v3 header's fields, and OpenSSL, lz4 and fiptool cross-checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/stage_key_fixture.h"
#include "support/openssl.h"
#include "support/test_support.h"

namespace boot_test {

using krv::test::concat;
using krv::test::le32;
using krv::test::le64;
using krv::test::openssl_cbc_decrypt;
using krv::test::put_le32;
using krv::test::put_le64;
using krv::test::read_bytes;
using krv::test::slice;
using krv::test::write_bytes;
using krv::test::zeros;

inline constexpr size_t kFip = 0x10000;
inline constexpr size_t kHdr = 0x4000;
inline size_t toc(size_t i) { return kFip + 0x20 + 40 * i; }
inline size_t info(size_t j) { return kFip + 0xC0 + 40 * j; }
inline size_t rec(size_t j) { return kFip + 0x188 + 0x468 * j; }
inline size_t ddr(size_t n) { return kFip + 0x17A0 + 64 * n; }


// First u32 of the stage UUIDs BL30, BL31, BL32, BL33 and of the five info UUIDs.
inline constexpr uint32_t kStageUuid[] = {0x3DFD6697, 0x6D08D447, 0x89E1D005, 0xA7EED0D6};
inline constexpr uint32_t kInfoUuid[] = {0x86141DF4, 0xC2CC5648, 0x33B0AFCA, 0xB848A134, 0x5DD6598E};

// A stage file as the v3 signer writes it, with recognisable bytes: [Bl3xHdr] key area (0x490)
// image header (0x290) payload. With a Bl3xHdr, its load record is `load` (32 bytes).
struct Stage {
  std::vector<uint8_t> bytes;
  size_t head = 0;  // 0 or 0x100
};
inline Stage make_stage(size_t size, bool bl3x, uint32_t seed) {
  Stage s;
  s.bytes = krv::test::pattern_bytes(size, seed);
  if (bl3x && size >= 0x100) {
    s.head = 0x100;
    std::copy_n("BL3X-HDR", 8, s.bytes.begin());
    put_le32(s.bytes, 0x0C, 0x100);
    put_le32(s.bytes, 0x30, 0x12348765);
  } else if (size >= 8) {
    s.bytes[0] = 'x';  // never a Bl3xHdr by chance
  }
  return s;
}

// A DDR firmware file: digest, "@DFM", carried bytes from the pattern, kind, payload.
inline std::vector<uint8_t> make_ddr(const char* kind, size_t payload, uint32_t seed, bool good_magic = true,
                                     bool good_digest = true) {
  std::vector<uint8_t> f = krv::test::pattern_bytes(0x60 + payload, seed);
  if (good_magic) std::copy_n("@DFM", 4, f.begin() + 0x20);
  std::copy_n(kind, 4, f.begin() + 0x34);
  std::vector<uint8_t> rest(f.begin() + 0x20, f.end());
  std::vector<uint8_t> d = krv::test::sha256(rest);
  if (!good_digest) d[0] ^= 1;
  std::copy(d.begin(), d.end(), f.begin());
  return f;
}

// The five values of a load record.
inline std::vector<uint8_t> load_rec(uint64_t a, uint64_t b, uint64_t c, uint32_t d, uint32_t e) {
  std::vector<uint8_t> r(32, 0);
  put_le64(r, 0, a);
  put_le64(r, 8, b);
  put_le64(r, 16, c);
  put_le32(r, 24, d);
  put_le32(r, 28, e);
  return r;
}

// Checks the signature of a plain v3 header with the key file's public half: L bytes at
// 0x4000 - L over the SHA-256 of 0x10 .. 0x4000 - L - 1.
inline bool header_signature_ok(const std::string& dir, const std::vector<uint8_t>& hdr, const std::string& key_file) {
  stage_test::PubKey key = stage_test::read_pub_key(key_file);
  size_t l = key.k();
  std::vector<uint8_t> digest = krv::test::sha256(hdr.data() + 0x10, kHdr - l - 0x10);
  return stage_test::openssl_verify(dir, key, digest, slice(hdr, kHdr - l, l));
}

// The copy of an image that fiptool reads: the FIP area with the header `plain_hdr` (the image's
// own when it is in the clear), its ToC header and four stage entries moved 16 bytes down to
// the start and a terminator entry behind them. Offsets in the table then count from the copy's
// start.
inline std::vector<uint8_t> fiptool_copy(const std::vector<uint8_t>& img, const std::vector<uint8_t>& plain_hdr) {
  std::vector<uint8_t> fip = slice(img, kFip, img.size() - kFip);
  std::copy(plain_hdr.begin(), plain_hdr.end(), fip.begin());
  std::copy(plain_hdr.begin() + 0x10, plain_hdr.begin() + 0xC0, fip.begin());
  std::fill(fip.begin() + 0xB0, fip.begin() + 0xD8, 0);
  return fip;
}

// The entries of fiptool's listing of that copy that no sound table holds, one line each: an
// entry that lies outside the file, inside the header or over another (an entry of size 0
// locates nothing). Empty when the table is sound; the listing follows the complaints.
inline std::string fiptool_unsound_entries(const std::string& dir, const std::vector<uint8_t>& img,
                                           const std::vector<uint8_t>& plain_hdr) {
  const std::vector<uint8_t> fip = fiptool_copy(img, plain_hdr);
  write_bytes(dir + "/fip.bin", fip);
  krv::test::RunResult r = krv::test::run_shell("fiptool info fip.bin", dir);
  std::remove((dir + "/fip.bin").c_str());
  if (r.status != 0) return "fiptool failed: " + r.err;
  std::string bad;
  std::vector<std::pair<unsigned long long, unsigned long long>> used;
  size_t at = 0;
  while ((at = r.out.find("offset=0x", at)) != std::string::npos) {
    unsigned long long off = 0, size = 0;
    if (std::sscanf(r.out.c_str() + at, "offset=0x%llx, size=0x%llx", &off, &size) != 2) return "unread: " + r.out;
    ++at;
    if (size == 0) continue;
    if (off < kHdr || off > fip.size() || size > fip.size() - off) bad += "outside: " + std::to_string(off) + "\n";
    for (auto [o, s] : used) {
      if (off < o + s && o < off + size) bad += "overlap: " + std::to_string(off) + "\n";
    }
    used.emplace_back(off, size);
  }
  if (used.empty() && r.out.find("offset=") == std::string::npos) return "no entries: " + r.out;
  return bad.empty() ? "" : bad + r.out;
}

}  // namespace boot_test
