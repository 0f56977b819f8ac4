#include "verify/sig_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/fip_hdr.h"
#include "boot/fip_hdr_v2.h"
#include "efuse/efuse_pattern.h"
#include "efuse/efuse_wrap.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/file_aes.h"
#include "fileio/input_file.h"
#include "fileio/secret.h"
#include "image/stage_sig.h"
#include "keys/key_matrix.h"
#include "keys/keymax_pkg.h"
#include "keys/signed_blk.h"
#include "verify/sig_check_internal.h"

std::span<uint8_t> g_pBL2;
std::span<uint8_t> g_pFIPHdr;
std::span<uint8_t> g_pFIPHdrv3;
std::span<const uint8_t> g_pAESKey;

namespace {

namespace sc = krv::sig_check;
using krv::in_bounds;
using krv::load_le16;
using krv::load_le32;
using krv::load_le64;
using krv::crypto::kAesKeySize;
using krv::crypto::kSha256Size;

// The IV of the BL2's and the DDR blobs' decryption.
constexpr uint8_t kZeroIv[krv::crypto::kAesIvSize] = {};
// Enable bits of the key pattern that say it carries an AES key.
constexpr uint8_t kAesEnableBits = 0x0A;

// The two forms differ in their codes, their header and its table of contents, and their item
// check; only v3 has the DDR firmware table.
struct Form {
  bool v3;
  int missing;
  int unreadable;
  int root_hash;
  size_t hdr_size;                             // the FIP header's size
  size_t toc;                                  // the offset of the header's first ToC entry
  size_t stage_count;                          // the ToC entries that locate a stage
  int (*check_item)(std::span<uint8_t>, int);  // the item check of the header and the stages
  std::span<uint8_t>* hdr_view;                // where the item checks find the header
};
constexpr Form kV2{false,
                   sig_check_code::kMissingV2,
                   sig_check_code::kUnreadableV2,
                   sig_check_code::kRootHashV2,
                   fip_hdr_v2::kSize,
                   fip_hdr_v2::kTocEntries,
                   fip_hdr_v2::kTocCount,
                   krv_sig_check_buffer,
                   &g_pFIPHdr};
constexpr Form kV3{true,
                   sig_check_code::kMissingV3,
                   sig_check_code::kUnreadableV3,
                   sig_check_code::kRootHashV3,
                   fip_hdr_v3::kSize,
                   fip_hdr_v3::kTocEntries,
                   fip_hdr_v3::kStageCount,
                   krv_sig_check_buffer_v3,
                   &g_pFIPHdrv3};

struct StageName {
  uint32_t uuid_word;
  const char* name;
};
constexpr StageName kStageNames[] = {
    {0x0becf95f, "BL20 "}, {0x3dfd6697, "BL30 "}, {0x6d08d447, "BL31 "},
    {0x89e1d005, "BL32 "}, {0xa7eed0d6, "BL33 "},
};

const char* stage_name(uint32_t uuid_word) {
  for (const StageName& s : kStageNames)
    if (s.uuid_word == uuid_word) return s.name;
  return "BL00 ";
}

// What the checks need from the unwrapped pattern.
struct EfuseData {
  uint8_t root_hash[kSha256Size] = {};
  krv::SecretBuffer key_block{krv::key_block::kSize};  // AES key, zero IV
  bool has_aes_key = false;
};

// Unwraps the eFuse file in memory (no file is written, so runs side by side on one eFuse file
// never meet) and reads the root-key hash and the AES key of its key pattern.
int read_efuse(const char* efuse, const Form& form, EfuseData& out) {
  krv::SecretBuffer pattern;
  if (int rc = krv_efuse_unwrap(efuse, pattern)) return rc;
  if (pattern.size() < efuse_pattern::kSize) {
    std::printf("krv log : the unwrapped eFuse file [%s] holds no whole pattern\n", efuse);
    return form.unreadable;
  }
  const std::span<const uint8_t> p = pattern.span();
  std::memcpy(out.root_hash, p.data() + efuse_pattern::kRootKeyHash, kSha256Size);
  out.has_aes_key = (p[efuse_pattern::kEnable] & kAesEnableBits) == kAesEnableBits;
  if (out.has_aes_key) std::memcpy(out.key_block.data(), p.data() + efuse_pattern::kAesKey, kAesKeySize);
  return 0;
}

// Clears the process-wide pointers and wipes the image buffer (it holds decrypted stages and
// the keys some headers carry) on every path.
class ImageScope {
 public:
  explicit ImageScope(std::vector<uint8_t>& image) : image_(image) {}
  ~ImageScope() {
    g_pBL2 = {};
    g_pFIPHdr = {};
    g_pFIPHdrv3 = {};
    g_pAESKey = {};
    sc::g_bl2_chain = {};
    if (!image_.empty()) krv::wipe(image_.data(), image_.size());
  }
  ImageScope(const ImageScope&) = delete;
  ImageScope& operator=(const ImageScope&) = delete;

 private:
  std::vector<uint8_t>& image_;
};

// Each stage that the table of contents locates, with the form's item check. All stages are
// checked and printed; the result is the first failing stage's code.
int check_stages(std::span<uint8_t> image, const Form& form) {
  const std::span<uint8_t> hdr = image.subspan(uboot_image::kFipHdr);
  int first_failure = 0;
  for (size_t i = 0; i < form.stage_count; ++i) {
    const size_t e = form.toc + fip_toc_entry::kSize * i;
    const uint64_t offset = load_le64(hdr, e + fip_toc_entry::kOffset);
    const uint64_t size = load_le64(hdr, e + fip_toc_entry::kLength);
    if (size == 0) continue;
    std::printf("%s", stage_name(load_le32(hdr, e)));
    int rc;
    // A stage lies behind the header: the checks decrypt it in place and must never change the
    // header whose records the later stages are checked with.
    if (offset < uboot_image::kFirstItem || offset > hdr.size() || size > hdr.size() - offset) {
      std::printf("krv log : ToC entry %zu (offset 0x%llx, size 0x%llx) lies outside the image\n", i,
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
      rc = sig_check_code::kTocBounds;
    } else {
      const std::span<uint8_t> data = hdr.subspan(offset, size);
      const int index = static_cast<int>(i);
      rc = form.check_item(data, index);
    }
    if (rc != 0 && first_failure == 0) first_failure = rc;
  }
  return first_failure;
}

// One failing DDR firmware entry: its code and the line that names it.
struct DdrFailure {
  int code;
  std::string line;
};

DdrFailure ddr_failure(int code, const char* fmt, size_t n, uint32_t offset, uint32_t length) {
  char line[160];
  std::snprintf(line, sizeof line, fmt, n, offset, length);
  return {code, line};
}

// The package's AES key as the verified header's stage records carry it (the key bootsig3 encrypts
// the DDR blobs with under "enable"), empty when no record carries one.
std::span<const uint8_t> record_aes_key(std::span<const uint8_t> hdr) {
  for (size_t j = 0; j < fip_hdr_v3::kStageCount; ++j) {
    const size_t rec = fip_hdr_v3::image_rec(j);
    if (load_le32(hdr, rec + fip_image_rec::kAesFlag) == fip_image_rec::kAesFlagSigned)
      return hdr.subspan(rec + fip_image_rec::kAesKey, kAesKeySize);
  }
  return {};
}

// Each DDR firmware entry of the verified, decrypted v3 header (`hdr` the image from the header
// on): its blob lies behind the header inside the image and has the entry's SHA-256. A blob of an
// encrypted header may be stored plain (bootmk3 never encrypts the blobs) or encrypted with the
// package's AES key in one chain from a zero IV (bootsig3 with "enable"); it is decrypted in a copy.
std::vector<DdrFailure> check_ddr(std::span<const uint8_t> hdr, bool hdr_encrypted) {
  std::vector<DdrFailure> failures;
  const size_t t = fip_hdr_v3::kDdrTable;
  if (load_le32(hdr, t + ddr_fw_table::kMagic) != ddr_fw_table::kMagicValue) return failures;
  const size_t count = load_le16(hdr, t + ddr_fw_table::kCount);
  if (count > ddr_fw_table::kCapacity) {
    char line[96];
    std::snprintf(line, sizeof line, "krv log : DDR table counts %zu entries, more than %zu\n", count,
                  ddr_fw_table::kCapacity);
    failures.push_back({sig_check_code::kDdrBounds, line});
    return failures;
  }
  const std::span<const uint8_t> aes = hdr_encrypted ? record_aes_key(hdr) : std::span<const uint8_t>{};
  for (size_t n = 0; n < count; ++n) {
    const size_t e = fip_hdr_v3::ddr_entry(n);
    const uint32_t offset = load_le32(hdr, e + ddr_fw_entry::kOffset);
    const uint32_t length = load_le32(hdr, e + ddr_fw_entry::kLength);
    if (load_le32(hdr, e + ddr_fw_entry::kMagic) != ddr_fw_table::kMagicValue || offset < uboot_image::kFirstItem ||
        !in_bounds(offset, length, hdr.size())) {
      failures.push_back(ddr_failure(sig_check_code::kDdrBounds,
                                     "krv log : DDR entry %zu (offset 0x%x, length 0x%x) is no DDR firmware "
                                     "entry behind the header inside the image\n",
                                     n, offset, length));
      continue;
    }
    const std::span<const uint8_t> blob = hdr.subspan(offset, length);
    const uint8_t* want = hdr.data() + e + ddr_fw_entry::kDigest;
    uint8_t digest[kSha256Size];
    krv::crypto::sha256(blob, digest);
    bool ok = std::memcmp(digest, want, kSha256Size) == 0;
    if (!ok && !aes.empty() && length % krv::crypto::kAesBlock == 0) {
      krv::SecretBuffer plain(length);
      std::copy(blob.begin(), blob.end(), plain.data());
      sc::aes256_cbc_decrypt(aes, kZeroIv, plain.span());
      krv::crypto::sha256(plain.span(), digest);
      ok = std::memcmp(digest, want, kSha256Size) == 0;
    }
    if (!ok)
      failures.push_back(ddr_failure(sig_check_code::kDdrDigest,
                                     "krv log : DDR entry %zu (offset 0x%x, length 0x%x): the SHA-256 of its "
                                     "blob differs from the entry's\n",
                                     n, offset, length));
  }
  return failures;
}

// Nothing is found at the path, or none is given.
bool absent(krv::InputStatus status) {
  return status == krv::InputStatus::kNoPath || status == krv::InputStatus::kMissing;
}

int check_image(const krv::OptionVector& opt, const Form& form) {
  const char* efuse = krv::slot(opt, sig_check_args::kEfuse);
  const char* uboot = krv::slot(opt, sig_check_args::kUboot);
  const krv::InputStatus efuse_status = krv::check_input(efuse);
  const krv::InputStatus uboot_status = krv::check_input(uboot);
  if (absent(efuse_status) || absent(uboot_status)) return form.missing;
  // Only regular files are read: a FIFO would block the run. A regular file that cannot be read
  // fails where it is read.
  if (efuse_status == krv::InputStatus::kSpecial || uboot_status == krv::InputStatus::kSpecial) {
    std::printf("krv log : eFuse file and image must be regular files\n");
    return form.unreadable;
  }

  EfuseData fuse;
  if (int rc = read_efuse(efuse, form, fuse)) return rc;

  std::optional<std::vector<uint8_t>> loaded = krv::read_input(uboot);
  if (!loaded) return form.unreadable;
  std::vector<uint8_t>& image = *loaded;
  ImageScope scope(image);
  if (image.size() < uboot_image::kFipHdr + fip_hdr_v3::kSize) {
    std::printf("krv log : image of 0x%zx bytes cannot hold its BL2 and FIP header (0x%zx bytes)\n", image.size(),
                uboot_image::kFipHdr + fip_hdr_v3::kSize);
    return sig_check_code::kImageShort;
  }
  if (fuse.has_aes_key) g_pAESKey = fuse.key_block.span();

  // The device decrypts the BL2 exactly when its eFuse holds an AES key.
  const std::span<uint8_t> bl2(image.data(), uboot_image::kBl2Size);
  if (fuse.has_aes_key) {
    sc::aes256_cbc_decrypt(fuse.key_block.span().first(kAesKeySize), kZeroIv, bl2);
  }

  // The root matrix whose hash is compared is the one the chain check verifies the first
  // block's signer against: both are taken from that block's payload offset.
  const std::span<uint8_t> chain = bl2.subspan(krv::keymax_pkg::kHeadSize);
  const std::span<const uint8_t> pair = sc::first_block_matrices(chain);
  uint8_t root_hash[kSha256Size];
  if (pair.empty() || krv_key_matrix_hash(pair.first(key_max::kSize), std::span(root_hash)) != 0 ||
      std::memcmp(root_hash, fuse.root_hash, kSha256Size) != 0)
    return form.root_hash;

  uint32_t entry = 1;
  sc::ChainKeys keys;
  int rc = sc::check_chain(chain, {}, &entry, &keys);
  std::printf("krv log : BL2 check=%d entry=0x%x\n", rc, entry);
  if (rc != 0) return rc;
  if (keys.signer.empty()) {
    std::printf("krv log : BL2 keymax package is not signed\n");
    return sig_check_code::kChainUnsigned;
  }
  // The boot loaders take the BL2's key from 0xb70: it must be the key the chain verified, with
  // which the header is checked.
  const size_t at = krv::signed_blk_file::kSignerPubKey;
  if (!in_bounds(at, rsa_pub_key::kSize, bl2.size()) ||
      !sc::same_bytes(keys.signer, bl2.subspan(at, rsa_pub_key::kSize))) {
    std::printf("krv log : the key at BL2 offset 0x%zx is not the key that signed the BL2\n", at);
    return sig_check_code::kSignerMismatch;
  }
  sc::g_bl2_chain = keys;

  g_pBL2 = std::span<uint8_t>(image);
  const std::span<uint8_t> hdr = g_pBL2.subspan(uboot_image::kFipHdr);
  *form.hdr_view = hdr;

  std::printf("\nFIP HDR ");
  const bool hdr_encrypted = form.v3 && !sc::fip_v3_header_plain(hdr);
  rc = form.check_item(hdr.first(form.hdr_size), -1);
  if (rc != 0) return rc;
  // The DDR blobs are checked before the stage checks decrypt anything in place; their failures
  // are printed behind the stage lines.
  const std::vector<DdrFailure> ddr = form.v3 ? check_ddr(hdr, hdr_encrypted) : std::vector<DdrFailure>{};
  rc = check_stages(image, form);
  for (const DdrFailure& f : ddr) {
    std::printf("%s", f.line.c_str());
    if (rc == 0) rc = f.code;
  }
  return rc;
}

}  // namespace

int krv_secure_boot(const krv::OptionVector& opt) { return check_image(opt, kV2); }

int krv_secure_boot_v3(const krv::OptionVector& opt) { return check_image(opt, kV3); }

int krv_sig_check(int argc, char** argv) {
  using namespace sig_check_args;
  krv::OptionVector opt = krv::parse_options(argc, argv, kOptionNames);
  for (Slot s : {kEfuse, kUboot}) {
    if (!krv::input_present(opt[s])) {
      std::printf("krv log : illegal file %s\n", krv::shown(opt[s]));
      return sig_check_code::kIllegalFile;
    }
  }
  const char* level = opt[kLevel];
  return level && std::strcmp(level, "v3") == 0 ? krv_secure_boot_v3(opt) : krv_secure_boot(opt);
}
