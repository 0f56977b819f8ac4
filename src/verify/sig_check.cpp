#include "verify/sig_check.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efuse/efuse_pattern.h"
#include "efuse/efuse_wrap.h"
#include "fileio/bytes.h"
#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/file_types.h"
#include "keys/key_matrix.h"
#include "keys/keymax_pkg.h"
#include "keys/signed_blk.h"
#include "boot/fip_hdr.h"
#include "boot/fip_hdr_v2.h"
#include "verify/sig_check_internal.h"

std::span<uint8_t> g_pBL2;
std::span<uint8_t> g_pFIPHdr;
std::span<uint8_t> g_pFIPHdrv3;
std::span<const uint8_t> g_pAESKey;

namespace {

namespace sc = krv::sig_check;
using krv::in_bounds;
using krv::load_le32;
using krv::load_le64;
using sc::kDigestSize;

constexpr size_t kAesKeySize = 32;
// Enable bits of the key pattern that say it carries an AES key.
constexpr uint8_t kAesEnableBits = 0x0A;
// The unwrapped pattern is one 512-byte pattern; a 1024-byte payload is read for its first one.
constexpr size_t kMaxRawSize = 4096;

// The two forms differ in their codes, their header check and their table of contents.
struct Form {
  bool v3;
  int missing;
  int unreadable;
  int root_hash;
};
constexpr Form kV2{false, 20501, 20520, 20580};
constexpr Form kV3{true, 20751, 20772, 20836};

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
  uint8_t root_hash[kDigestSize] = {};
  krv::SecretBuffer key_block{krv::key_block::kSize};  // AES key, zero IV
  bool has_aes_key = false;
};

// Unwraps the eFuse file into efuse + ".raw" (created owner-only and exclusively, removed
// before returning) and reads the root-key hash and the AES key of its key pattern.
int read_efuse(const char* efuse, const Form& form, EfuseData& out) {
  std::optional<std::string> raw_name = krv::derived_name("%s.raw", efuse);
  if (!raw_name) {
    std::printf("krv log : the name of the unwrapped copy of [%s] is too long\n", efuse);
    return sig_check_code::kRawFile;
  }
  krv::TempFile raw;
  if (!raw.create(*raw_name, krv::Secrecy::kSecret) || !raw.close()) {
    std::printf("krv log : cannot create [%s]: something stands there already or it cannot be made\n",
                raw_name->c_str());
    return sig_check_code::kRawFile;
  }
  if (int rc = krv_efuse_decrypt(efuse, raw.c_str())) return rc;

  std::optional<std::vector<uint8_t>> pattern = krv::read_input(raw.c_str(), kMaxRawSize);
  raw.remove();
  const bool whole = pattern && pattern->size() >= efuse_pattern::kSize;
  if (whole) {
    const std::span<const uint8_t> p(*pattern);
    std::memcpy(out.root_hash, p.data() + efuse_pattern::kRootKeyHash, kDigestSize);
    out.has_aes_key = (p[efuse_pattern::kEnable] & kAesEnableBits) == kAesEnableBits;
    if (out.has_aes_key) std::memcpy(out.key_block.data(), p.data() + efuse_pattern::kAesKey, kAesKeySize);
  }
  if (pattern) krv::wipe(pattern->data(), pattern->size());
  if (!whole) {
    std::printf("krv log : the unwrapped eFuse file [%s] holds no whole pattern\n", efuse);
    return form.unreadable;
  }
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
  const size_t toc = form.v3 ? fip_hdr_v3::kTocEntries : fip_hdr_v2::kTocEntries;
  const size_t count = form.v3 ? fip_hdr_v3::kStageCount : fip_hdr_v2::kTocCount;
  int first_failure = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = toc + fip_toc_entry::kSize * i;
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
      rc = form.v3 ? krv_sig_check_buffer_v3(data, index) : krv_sig_check_buffer(data, index);
    }
    if (rc != 0 && first_failure == 0) first_failure = rc;
  }
  return first_failure;
}

int check_image(const krv::OptionVector& opt, const Form& form) {
  const char* efuse = krv::slot(opt, sig_check_args::kEfuse);
  const char* uboot = krv::slot(opt, sig_check_args::kUboot);
  if (!efuse || !uboot || !krv::file_exists(efuse) || !krv::file_exists(uboot)) return form.missing;
  // Only regular files are read: a FIFO would block the run.
  if (!krv::regular_file(efuse) || !krv::regular_file(uboot)) {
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
    static constexpr uint8_t kZeroIv[16] = {};
    sc::aes256_cbc_decrypt(fuse.key_block.span().first(kAesKeySize), kZeroIv, bl2);
  }

  uint8_t root_hash[kDigestSize];
  if (krv_load_sha2_from_keymax(bl2, std::span(root_hash), keymax_file::kRoot) != 0 ||
      std::memcmp(root_hash, fuse.root_hash, kDigestSize) != 0)
    return form.root_hash;

  // The chain starts behind the 16 filler bytes, in the keymax package's signed block.
  const std::span<uint8_t> chain = bl2.subspan(krv::keymax_pkg::kHeadSize);
  uint32_t entry = 1;
  int rc = krv_sig_check_buffer_fix_x(chain, {}, &entry);
  std::printf("krv log : BL2 check=%d entry=0x%x\n", rc, entry);
  if (rc != 0) return rc;
  if (load_le32(chain, krv::blk_hdr::kSigType) == 0) {
    std::printf("krv log : BL2 keymax package is not signed\n");
    return sig_check_code::kChainUnsigned;
  }

  g_pBL2 = std::span<uint8_t>(image);
  const std::span<uint8_t> hdr = g_pBL2.subspan(uboot_image::kFipHdr);
  (form.v3 ? g_pFIPHdrv3 : g_pFIPHdr) = hdr;

  std::printf("\nFIP HDR ");
  rc = form.v3 ? krv_sig_check_buffer_v3(hdr.first(fip_hdr_v3::kSize), -1)
               : krv_sig_check_buffer(hdr.first(fip_hdr_v2::kSize), -1);
  if (rc != 0) return rc;
  return check_stages(image, form);
}

}  // namespace

int krv_secure_boot(const krv::OptionVector& opt) { return check_image(opt, kV2); }

int krv_secure_boot_v3(const krv::OptionVector& opt) { return check_image(opt, kV3); }

int krv_sig_check(int argc, char** argv) {
  using namespace sig_check_args;
  krv::OptionVector opt = krv::parse_options(argc, argv, {"efuse", "uboot", "kernel", "level"});
  for (Slot s : {kEfuse, kUboot}) {
    if (!opt[s] || !krv::file_exists(opt[s])) {
      std::printf("krv log : illegal file %s\n", opt[s] ? opt[s] : "(null)");
      return 21001;
    }
  }
  const char* level = opt[kLevel];
  return level && std::strcmp(level, "v3") == 0 ? krv_secure_boot_v3(opt) : krv_secure_boot(opt);
}
