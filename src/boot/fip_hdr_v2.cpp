#include "boot/fip_hdr_v2.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "boot/fip_hdr.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "fileio/secret.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "keys/key_matrix.h"
#include "keys/key_package.h"
#include "keys/rsa_key.h"

using namespace krv;
namespace slots = boot_make_args;
namespace code = boot_make_v2_code;

namespace {

constexpr size_t kKeyBlock = crypto::kAesKeySize + crypto::kAesIvSize;  // AES-256 key and IV of the stored header

// Reads up to bytes.size() bytes from the file's start; the rest stays zero.
bool read_head(FILE* f, std::span<uint8_t> bytes) {
  if (std::fseek(f, 0, SEEK_SET) != 0) return false;
  std::fread(bytes.data(), 1, bytes.size(), f);
  // A file shorter than the buffer is not an error here; the zeros left behind simply fail the
  // later magic or control-block checks.
  return !std::ferror(f);
}

// Appends the payload of stage j (1 BL30 .. 5 BL33) as entry i of the header; R grows by the
// payload and the filler that takes it to the next 16 KiB boundary.
int place_stage(OutputFile& out, std::span<uint8_t> hdr, size_t i, size_t j, const char* path, bool is_signed,
                uint64_t& r) {
  FilePtr f = open_input(path);
  std::optional<long long> size = file_size(path);
  if (!f || !size || *size > INT32_MAX) return code::kStageRead;

  std::array<uint8_t, ext_hdr::kHeadSize> head{};
  if (!read_head(f.get(), head)) return code::kStageRead;
  size_t k = stage_key_area::kPubKeyRec;
  if (load_le32(head, ext_hdr::kMagic) == ext_hdr::kMagicValue) {
    k += ext_hdr::kHeadSize;
    store_le32(hdr, fip_hdr_v2::kExtMarker, fip_hdr_v2::kExtMarkerValue);
    store_le32(hdr, fip_hdr_v2::kExtFlag, 1);
    std::memcpy(hdr.data() + fip_hdr_v2::kExtHeads + ext_hdr::kHeadSize * i, head.data(), head.size());
    std::puts("krv log : detect ext header...");
  }

  long long from = 0;
  long long length = *size;
  if (is_signed) {
    const long long payload = static_cast<long long>(k + pub_key_rec::kSize);
    if (*size <= payload) return code::kStageShort;
    std::span<uint8_t> rec = hdr.subspan(fip_hdr_v2::kPubKeyRecs + pub_key_rec::kSize * i, pub_key_rec::kSize);
    if (std::fseek(f.get(), static_cast<long>(k), SEEK_SET) != 0 ||
        std::fread(rec.data(), 1, rec.size(), f.get()) != rec.size())
      return code::kStageRead;
    std::memcpy(hdr.data() + fip_hdr_v2::kKeyDigests + crypto::kSha256Size * i, rec.data() + pub_key_rec::kDigest,
                crypto::kSha256Size);
    from = payload;
    length = *size - payload;
  } else {
    std::array<uint8_t, ctrl_blk::kSize> block{};
    if (!read_head(f.get(), block)) return code::kStageRead;
    if (krv_ctrl_blk_check(block) != 0) return code::kNotCtrlBlk;
  }

  size_t e = fip_hdr_v2::kTocEntries + fip_toc_entry::kSize * i;
  std::memcpy(hdr.data() + e + fip_toc_entry::kUuid, uuid_list_v2[j].data(), uuid_list_v2[j].size());
  store_le64(hdr, e + fip_toc_entry::kOffset, r);
  store_le64(hdr, e + fip_toc_entry::kLength, static_cast<uint64_t>(length));

  if (std::fseek(f.get(), static_cast<long>(from), SEEK_SET) != 0) return code::kStageRead;
  if (int rc = krv_file_copy(f.get(), out.get(), static_cast<int>(length)); rc != 0) return rc;
  r += static_cast<uint64_t>(length);
  size_t pad = static_cast<size_t>((fip_hdr_v2::kStageAlign - r % fip_hdr_v2::kStageAlign) % fip_hdr_v2::kStageAlign);
  if (!krv_boot_write_filler(out, pad)) return code::kOutputWrite;
  r += pad;
  return 0;
}

// Turns the plain header at image offset 0x10000 into its stored control-block form in place.
int store_header(OutputFile& file, mbedtls_rsa_context* key) {
  FILE* out = file.get();
  SecretBuffer block(ctrl_blk::kSize);
  std::span<uint8_t> b = block.span();
  const uint32_t len = static_cast<uint32_t>(fip_hdr_v2::kStoredPayload);
  krv_ctrl_blk_init(b, len);
  if (!os_random(block.data() + ctrl_blk::kAesKey, kKeyBlock)) return code::kRandom;

  const long at = static_cast<long>(uboot_image::kFipHdr);
  // Flushing first makes a failed write of buffered stage data show up before the header is
  // reworked.
  if (std::fflush(out) != 0 || std::fseek(out, at, SEEK_SET) != 0) return code::kOutputWrite;
  if (int rc = krv_file_aes(out, static_cast<int>(len), block.data() + ctrl_blk::kAesKey, 1); rc != 0) return rc;
  krv_set_blk_time_stamp(0, b);
  if (std::fseek(out, at, SEEK_SET) != 0) return code::kOutputWrite;
  // The digest is taken after the encryption, so it covers the stored bytes rather than the plain
  // header.
  if (int rc = krv_file_sha2(out, block.data() + ctrl_blk::kDigest, static_cast<int>(len)); rc != 0) return rc;

  // The block will overwrite the start of the encrypted header, so those bytes are saved and
  // written again behind the payload, at image offset 0x10000 + 0x3E00 = 0x13E00.
  std::array<uint8_t, ctrl_blk::kSize> first{};
  if (std::fseek(out, at, SEEK_SET) != 0 || std::fread(first.data(), 1, first.size(), out) != first.size())
    return code::kOutputWrite;
  // Wrapping comes last because key, IV, time stamp and digest must all be in the block by then.
  if (key) {
    if (int rc = krv_ctrl_blk_wrap(b, key); rc != 0) return rc;
  }
  if (std::fseek(out, at, SEEK_SET) != 0 || !file.write(b) ||
      std::fseek(out, at + static_cast<long>(len), SEEK_SET) != 0 || !file.write(first))
    return code::kOutputWrite;
  return 0;
}

// Whether the key package's keymax gives a root-key hash, which its upgrade signature binds the
// image to. Only the v3 keymax form does (its root matrix lists key digests); an image signed
// with a v2 package, the form this builder is given, carries no upgrade signature.
bool gives_root_key_hash(const char* pkg) {
  std::optional<std::vector<uint8_t>> bytes = read_input(pkg, key_package::kSize);
  if (!bytes || bytes->size() != key_package::kSize) return false;
  uint8_t hash[crypto::kSha256Size];
  return krv_load_sha2_from_keymax(std::span<const uint8_t>(*bytes).subspan(key_package::kKeymaxOffset,
                                                                            key_package::kKeymaxSize),
                                   hash, keymax_file::kRoot) == 0;
}

int make_v2(const BootMakeArgs& a) {
  const char* bl2 = slot(a, slots::kBl2);
  if (!input_present(bl2)) return code::kNoBl2;

  RsaCtx rsa;
  const char* key = slot(a, slots::kKeyPkg);
  const bool is_signed = key && regular_file(key) && krv_pq_load_rsa_key_file(&rsa.ctx, key) == 0;

  std::string path;
  if (const char* o = slot(a, slots::kOutput)) {
    path = o;
  } else {
    std::optional<std::string> name = derived_name("%s%s", bl2, is_signed ? ".encrypt" : ".pkg");
    if (!name) return code::kOutputCreate;
    path = *name;
  }
  const char* inputs[] = {bl2,
                          slot(a, slots::kBl30),
                          slot(a, slots::kBl301),
                          slot(a, slots::kBl31),
                          slot(a, slots::kBl32),
                          slot(a, slots::kBl33),
                          key,
                          slot(a, slots::kTemplate),
                          slot(a, slots::kUsbBl2)};
  if (int rc = krv_boot_check_outputs(path.c_str(), inputs); rc != 0) return rc;
  OutputFile out;
  if (int rc = krv_fip_open_image(out, path, Secrecy::kPublic, inputs, code::kOutputCreate); rc != 0) return rc;

  std::vector<uint8_t> hdr(fip_hdr_v2::kSize, 0);
  const char* tpl = slot(a, slots::kTemplate);
  if (input_present(tpl)) {
    FilePtr t = open_input(tpl);
    if (!t) return code::kOutputCreate;
    if (std::fread(hdr.data(), 1, hdr.size(), t.get()) != hdr.size()) return code::kTemplateShort;
  } else {
    store_le32(hdr, fip_hdr_v2::kTocHdr + fip_toc_hdr::kName, fip_toc_hdr::kNameValue);
    store_le32(hdr, fip_hdr_v2::kTocHdr + fip_toc_hdr::kSerial, fip_toc_hdr::kSerialValue);
    std::memset(hdr.data() + fip_hdr_v2::kFill, 0xFF, fip_hdr_v2::kFillSize);
  }

  {
    FilePtr b = open_input(bl2);
    if (!b) return code::kStageRead;
    if (int rc = krv_file_copy(b.get(), out.get(), static_cast<int>(uboot_image::kBl2Size)); rc != 0) return rc;
  }
  if (!out.write(hdr)) return code::kOutputWrite;

  uint64_t r = uboot_image::kFirstItem;
  size_t placed = 0;
  for (size_t j = slots::kBl30; j <= slots::kBl33; ++j) {
    const char* stage = slot(a, j);
    if (!input_present(stage)) continue;
    if (int rc = place_stage(out, hdr, placed, j, stage, is_signed, r); rc != 0) return rc;
    ++placed;
  }
  // Entries behind the placed stages are cleared, whatever a template header listed there: the
  // table ends with the stages this image holds.
  std::fill(hdr.begin() + static_cast<std::ptrdiff_t>(fip_hdr_v2::kTocEntries + fip_toc_entry::kSize * placed),
            hdr.begin() + static_cast<std::ptrdiff_t>(fip_hdr_v2::kTocEntries + fip_toc_entry::kSize * fip_hdr_v2::kTocCount),
            uint8_t{0});

  if (std::fseek(out.get(), static_cast<long>(uboot_image::kFipHdr), SEEK_SET) != 0 || !out.write(hdr))
    return code::kOutputWrite;
  if (int rc = store_header(out, is_signed ? &rsa.ctx : nullptr); rc != 0) {
    if (rc == kErrBadSignature) krv_print_bad_signing_key(key);
    return rc;
  }
  const char* usb = slot(a, slots::kUsbBl2);
  int rc = krv_uboot_finish(out, path, is_signed && gives_root_key_hash(key) ? key : nullptr,
                            input_present(usb) ? usb : nullptr, Secrecy::kPublic);
  return rc == boot_code::kOutputWrite ? code::kOutputWrite : rc;
}

}  // namespace

int krv_boot_make_file(const BootMakeArgs& args) {
  try {
    return make_v2(args);
  } catch (const std::bad_alloc&) {
    return code::kOutputWrite;
  }
}
