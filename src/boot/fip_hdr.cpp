#include "boot/fip_hdr.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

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
#include "image/lz4_container.h"
#include "image/upgrade_sig.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"

using namespace krv;

namespace {

// Image files are read and written through int lengths and 32-bit header fields.
constexpr uint64_t kImageLimit = INT_MAX;
constexpr size_t kDerivedChunk = 0x10000;

void store_uuid(std::span<uint8_t> b, size_t off, const FipUuid& uuid) {
  std::copy(uuid.begin(), uuid.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}

void store_load_rec(std::span<uint8_t> b, size_t off, const LoadRecValues& v) {
  store_le64(b, off + load_rec::kFirst, v.first);
  store_le64(b, off + load_rec::kSecond, v.second);
  store_le64(b, off + load_rec::kThird, v.third);
  store_le32(b, off + load_rec::kFourth, v.fourth);
  store_le32(b, off + load_rec::kFifth, v.fifth);
}

// Size of an open regular file; the position is left at its start.
std::optional<uint64_t> stream_size(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return std::nullopt;
  off_t end = ftello(f);
  if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

// A short read counts as failure, so on true the buffer is completely filled. The offset is
// compared with the signed limit first, because a larger value would turn negative in the cast to
// off_t.
bool read_at(FILE* f, uint64_t off, uint8_t* buf, size_t n) {
  return off <= static_cast<uint64_t>(LLONG_MAX) && fseeko(f, static_cast<off_t>(off), SEEK_SET) == 0 &&
         std::fread(buf, 1, n, f) == n;
}

// Copies from src (at its position) to its end into out, in pieces.
bool copy_rest(FILE* src, OutputFile& out) {
  std::vector<uint8_t> buf(kDerivedChunk);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), src);
    // fread returns 0 both at the end of the file and on an error; ferror tells a complete copy
    // from a broken one.
    if (n == 0) return !std::ferror(src);
    if (!out.write(buf.data(), n)) return false;
  }
}

// One derived file, staged: checked and created through an OutputFile (refusing an input or a
// special file at its name), filled by `fill` and closed, so that a write error shows here. 0,
// or kDerivedFile with its line naming the file.
template <typename Fill>
int make_derived(OutputFile& out, const std::string& name, Secrecy secrecy,
                 std::initializer_list<const char*> inputs, Fill fill) {
  if (out.open(name.c_str(), secrecy, inputs) != OutputStatus::kOk || !fill(out) || !out.close_staging()) {
    out.discard();
    std::printf("krv log : derived file %s cannot be made!\n", name.c_str());
    return boot_code::kDerivedFile;
  }
  return 0;
}

bool fail_write(const char* path) {
  std::printf("krv log : write to %s failed!\n", shown(path));
  return false;
}

}  // namespace

bool krv_boot_write_filler(OutputFile& out, size_t n) {
  std::vector<uint8_t> filler(n);
  fill_filler(filler);
  return out.write(filler);
}


// Works in place on a header that may already hold the template's bytes, so what it does not
// write, such as the DDR table, survives. It points every info entry at its image record, and
// krv_fip_place_stage later clears the entries of absent stages; hence it has to run first.
void fip_v3_init_header(std::span<uint8_t> hdr) {
  store_le32(hdr, fip_hdr_v3::kTocHdr + fip_toc_hdr::kName, fip_toc_hdr::kNameValue);
  store_le32(hdr, fip_hdr_v3::kTocHdr + fip_toc_hdr::kSerial, fip_toc_hdr::kSerialValue);
  for (size_t j = 0; j < fip_hdr_v3::kInfoCount; ++j) {
    size_t e = fip_hdr_v3::info_entry(j);
    store_uuid(hdr, e + fip_toc_entry::kUuid, info_uuid_list[j]);
    store_le64(hdr, e + fip_toc_entry::kOffset, fip_hdr_v3::image_rec(j));
    store_le64(hdr, e + fip_toc_entry::kLength, fip_image_rec::kSize);
  }
}

int krv_fip_place_stage(FipBuild& b, size_t k, const char* path, const LoadRecDefaults& defaults) {
  const size_t i = k - 1;
  std::span<uint8_t> hdr(b.hdr);
  const size_t toc = fip_hdr_v3::toc_entry(i);
  const size_t info = fip_hdr_v3::info_entry(i);
  const size_t rec = fip_hdr_v3::image_rec(i);
  store_uuid(hdr, toc + fip_toc_entry::kUuid, uuid_list[k]);

  if (!input_present(path)) {
    // An absent stage keeps its UUID in the table with offset 0 and size 0, whatever a template
    // header listed there: the entry then locates no bytes of the image. No info entry.
    store_le64(hdr, toc + fip_toc_entry::kOffset, 0);
    store_le64(hdr, toc + fip_toc_entry::kLength, 0);
    store_load_rec(hdr, rec + fip_image_rec::kLoadRec, defaults[i]);
    std::fill_n(hdr.begin() + static_cast<std::ptrdiff_t>(info), fip_toc_entry::kFlags, uint8_t{0});
    return 0;
  }
  store_le64(hdr, toc + fip_toc_entry::kOffset, b.r);

  FilePtr in = open_input(path);
  std::optional<uint64_t> size = in ? stream_size(in.get()) : std::nullopt;
  uint8_t head[bl3x_hdr::kSize] = {};
  if (!size) {
    std::printf("krv log : stage file %s cannot be read!\n", path);
    return boot_code::kStageRead;
  }
  size_t got = std::fread(head, 1, sizeof head, in.get());
  if (got < sizeof head && std::ferror(in.get())) {
    std::printf("krv log : stage file %s cannot be read!\n", path);
    return boot_code::kStageRead;
  }

  size_t key_at = stage_key_area::kPubKeyRec;
  size_t payload_at = stage_key_area::kSize;
  const std::span<const uint8_t> h(head, got);
  const bool has_bl3x = text_at(h, bl3x_hdr::kMagic, "BL3X-HDR") && got >= bl3x_hdr::kExtHead + 4 &&
                        load_le32(h, bl3x_hdr::kHdrSize) == bl3x_hdr::kSize &&
                        load_le32(h, bl3x_hdr::kExtHead) == ext_hdr::kMagicValue;
  if (has_bl3x) {
    key_at += bl3x_hdr::kSize;
    payload_at += bl3x_hdr::kSize;
    std::copy_n(head + bl3x_hdr::kLoadRec, load_rec::kSize,
                hdr.begin() + static_cast<std::ptrdiff_t>(rec + fip_image_rec::kLoadRec));
  } else {
    store_load_rec(hdr, rec + fip_image_rec::kLoadRec, defaults[i]);
  }
  // BL30 goes into the image without its image header; the later stages keep theirs.
  if (k == 1) payload_at += img_hdr_v3::kSize;

  if (*size < payload_at) {
    std::printf("krv log : stage file %s is shorter than its payload offset 0x%zX!\n", path, payload_at);
    return boot_code::kStageShort;
  }
  const uint64_t length = *size - payload_at;
  if (length > kImageLimit || b.r + length > kImageLimit) {
    std::printf("krv log : stage file %s is too large for the image!\n", path);
    return boot_code::kTooLarge;
  }

  store_le64(hdr, toc + fip_toc_entry::kLength, length);
  if (b.is_signed) {
    store_le32(hdr, rec + fip_image_rec::kAesFlag, fip_image_rec::kAesFlagSigned);
    std::copy_n(b.aes_key, crypto::kAesKeySize,
                hdr.begin() + static_cast<std::ptrdiff_t>(rec + fip_image_rec::kAesKey));
  }
  if (k != 1 && length >= img_hdr_v3::kKeyField + crypto::kAesKeySize) {
    uint8_t img_hdr[img_hdr_v3::kKeyField + crypto::kAesKeySize];
    if (!read_at(in.get(), payload_at, img_hdr, sizeof img_hdr)) {
      std::printf("krv log : stage file %s cannot be read!\n", path);
      return boot_code::kStageRead;
    }
    const std::span<const uint8_t> ih(img_hdr, sizeof img_hdr);
    if (text_at(ih, img_hdr_v3::kMagic, "@KRV") &&
        std::any_of(ih.begin() + img_hdr_v3::kKeyField, ih.end(), [](uint8_t v) { return v != 0; }))
      b.clear_aes_key = true;
  }
  if (!read_at(in.get(), key_at, hdr.data() + rec + fip_image_rec::kPubKey, rsa_pub_key::kSize) ||
      fseeko(in.get(), static_cast<off_t>(payload_at), SEEK_SET) != 0) {
    std::printf("krv log : stage file %s cannot be read!\n", path);
    return boot_code::kStageRead;
  }
  if (length != 0) {
    if (int rc = krv_file_copy(in.get(), b.out, static_cast<int>(length)); rc != 0) {
      if (rc == file_code::kWriteFailed)
        std::printf("krv log : stage file %s: writing the image failed!\n", path);
      else
        std::printf("krv log : stage file %s cannot be read!\n", path);
      return rc;
    }
  }
  b.r += length;
  return 0;
}

int krv_fip_seal_v3(FipBuild& b, mbedtls_rsa_context* ctx, bool encrypt_ddr, bool encrypt_hdr) {
  std::span<uint8_t> hdr(b.hdr);
  if (!b.is_signed || !ctx) {
    const size_t from = fip_hdr_v3::kHashedFrom;
    if (!crypto::sha256(hdr.subspan(from, fip_hdr_v3::kDigest - from), hdr.data() + fip_hdr_v3::kDigest))
      return boot_code::kOutputWrite;
    return 0;
  }

  const size_t len = rsa_len(ctx);
  // The signature and the hashed span must both fit the header.
  if (len == 0 || len > fip_hdr_v3::kSize / 2) return kErrRsaBadInput;
  const size_t sig_at = fip_hdr_v3::kSize - len;
  uint8_t digest[crypto::kSha256Size];
  if (!crypto::sha256(hdr.subspan(fip_hdr_v3::kHashedFrom, sig_at - fip_hdr_v3::kHashedFrom), digest))
    return boot_code::kOutputWrite;
  if (int rc = rsa_pkcs1_sign_checked(ctx, digest, hdr.data() + sig_at); rc != 0) return rc;

  SecretBuffer block(key_block::kSize);
  std::copy_n(b.aes_key, crypto::kAesKeySize, block.data() + key_block::kKey);
  if (encrypt_ddr) {
    const size_t t = fip_hdr_v3::kDdrTable;
    if (load_le32(hdr, t + ddr_fw_table::kMagic) == ddr_fw_table::kMagicValue) {
      size_t count = std::min<size_t>(load_le16(hdr, t + ddr_fw_table::kCount), ddr_fw_table::kCapacity);
      for (size_t n = 0; n < count; ++n) {
        const size_t e = fip_hdr_v3::ddr_entry(n);
        if (load_le32(hdr, e + ddr_fw_entry::kMagic) != ddr_fw_table::kMagicValue) continue;
        uint64_t off = uboot_image::kFipHdr + uint64_t{load_le32(hdr, e + ddr_fw_entry::kOffset)};
        uint32_t length = load_le32(hdr, e + ddr_fw_entry::kLength);
        if (length > kImageLimit) return boot_code::kDdrAes;
        if (fseeko(b.out, static_cast<off_t>(off), SEEK_SET) != 0) return boot_code::kDdrAes;
        if (int rc = krv_file_aes(b.out, static_cast<int>(length), block.data(), 1); rc != 0) return rc;
      }
    }
  }
  if (encrypt_hdr) {
    const uint8_t zero_iv[crypto::kAesIvSize] = {};
    if (!crypto::aes_cbc(std::span<const uint8_t>(block.data(), crypto::kAesKeySize), zero_iv,
                         crypto::AesCbc::Dir::kEncrypt, hdr)) {
      return boot_code::kOutputWrite;
    }
  }
  return 0;
}

int krv_fip_embed_usb_bl2(FILE* out, const char* path, bool* embedded) {
  *embedded = false;
  std::optional<std::vector<uint8_t>> usb = read_input(path, bl2u_rec::kMaxUsbBl2);
  if (!usb) return 0;
  std::vector<uint8_t> packed;
  if (krv_lz4c_pack(*usb, Lz4cForm::kNormal, packed) != Lz4cResult::kOk) return 0;
  if (fseeko(out, 0, SEEK_END) != 0) return boot_code::kOutputWrite;
  off_t at = ftello(out);
  if (at < 0 || static_cast<uint64_t>(at) > kImageLimit) return boot_code::kOutputWrite;
  packed.resize(round16(packed.size()), 0);

  uint8_t rec[bl2u_rec::kSize] = {};
  std::span<uint8_t> r(rec);
  store_text(r, bl2u_rec::kMagic, "BL2U");
  store_le32(r, bl2u_rec::kOffset, static_cast<uint32_t>(at));
  store_le32(r, bl2u_rec::kLength, static_cast<uint32_t>(packed.size()));
  store_text(r, bl2u_rec::kMagicCopy, "BL2U");
  if (std::fwrite(packed.data(), 1, packed.size(), out) != packed.size() ||
      fseeko(out, 0, SEEK_SET) != 0 || std::fwrite(rec, 1, sizeof rec, out) != sizeof rec) {
    return boot_code::kOutputWrite;
  }
  *embedded = true;
  return 0;
}

// Fails on a file shorter than the span, which also keeps the subtraction from wrapping. For 32
// bytes out of a 1000-byte file it reads from offset 968.
bool read_last_bytes(const char* path, std::span<uint8_t> out) {
  FilePtr f = open_input(path);
  std::optional<uint64_t> size = f ? stream_size(f.get()) : std::nullopt;
  return size && *size >= out.size() && read_at(f.get(), *size - out.size(), out.data(), out.size());
}

int fip_load_signing_key(const char* key_path, RsaCtx& key, std::span<uint8_t> aes_key, bool* is_signed) {
  *is_signed = input_present(key_path) && krv_pq_load_rsa_key_file(&key.ctx, key_path) == 0;
  if (*is_signed && !read_last_bytes(key_path, aes_key)) {
    std::printf("krv log : AES key cannot be read from %s!\n", key_path);
    return boot_code::kKeyRead;
  }
  return 0;
}

// The default suffix follows signing, not encryption: "a.bin" becomes "a.bin.encrypt" with a
// loaded key even if encryption is off, and "a.bin.pkg" without one.
std::optional<std::string> fip_output_path(const char* output, const char* bl2, bool is_signed) {
  if (given(output)) return std::string(output);
  std::optional<std::string> name = derived_name(is_signed ? "%s.encrypt" : "%s.pkg", bl2);
  if (!name) std::printf("krv log : output name for %s is too long!\n", bl2);
  return name;
}

// Checks the output together with the names krv_uboot_process derives from it, so the list must
// match the formats used there. With output "a", an input named "a.usb.bl2" is refused before
// anything is created.
int krv_boot_check_outputs(const char* path, std::span<const char* const> inputs) {
  static constexpr const char* kDerived[] = {"%s", "%s.usb.bl2", "%s.usb.tpl", "%s.sd.bin"};
  for (const char* fmt : kDerived) {
    std::optional<std::string> name = derived_name(fmt, shown(path));
    if (!name) {
      std::printf("krv log : output name %s is too long for its derived files!\n", shown(path));
      return boot_code::kNameTooLong;
    }
    for (const char* in : inputs) {
      if (given(in) && same_file(name->c_str(), in)) {
        std::printf("krv log : output %s is the input %s!\n", name->c_str(), in);
        return boot_code::kSameFile;
      }
    }
  }
  return 0;
}

bool krv_write_sd_image(FILE* in, OutputFile& out) {
  if (!krv_boot_write_filler(out, uboot_image::kSdFiller)) return false;
  std::rewind(in);
  return copy_rest(in, out);
}

int krv_uboot_finish(OutputFile& image, const std::string& name, const char* key, const char* usb,
                     Secrecy secrecy) {
  if (!image.close_staging()) {
    fail_write(name.c_str());
    return boot_code::kOutputWrite;
  }
  FilePtr in = open_input(image.staging_path().c_str());
  std::optional<uint64_t> size = in ? stream_size(in.get()) : std::nullopt;
  if (!size) return boot_code::kImageRead;
  std::vector<uint8_t> buf;
  try {
    buf.assign(uboot_image::kBl2Size, 0);
  } catch (const std::bad_alloc&) {
    return boot_code::kImageRead;
  }
  const std::initializer_list<const char*> inputs = {name.c_str(), key, usb};
  std::optional<std::string> bl2_name = derived_name("%s.usb.bl2", name.c_str());
  std::optional<std::string> tpl_name = derived_name("%s.usb.tpl", name.c_str());
  std::optional<std::string> sd_name = derived_name("%s.sd.bin", name.c_str());
  if (!bl2_name || !tpl_name || !sd_name) {
    std::printf("krv log : output name %s is too long for its derived files!\n", name.c_str());
    return boot_code::kNameTooLong;
  }

  // All three hold the image as built, without the upgrade signature.
  OutputFile bl2_out, tpl_out, sd_out;
  if (int rc = make_derived(bl2_out, *bl2_name, secrecy, inputs, [&](OutputFile& out) {
        if (input_present(usb)) {
          FilePtr u = open_input(usb);
          return u && copy_rest(u.get(), out);
        }
        std::rewind(in.get());
        size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        return !(n < buf.size() && std::ferror(in.get())) && out.write(buf);
      });
      rc != 0)
    return rc;
  if (int rc = make_derived(tpl_out, *tpl_name, secrecy, inputs, [&](OutputFile& out) {
        return fseeko(in.get(), static_cast<off_t>(uboot_image::kFipHdr), SEEK_SET) == 0 && copy_rest(in.get(), out);
      });
      rc != 0)
    return rc;
  if (int rc = make_derived(sd_out, *sd_name, secrecy, inputs,
                            [&](OutputFile& out) { return krv_write_sd_image(in.get(), out); });
      rc != 0)
    return rc;
  in.reset();

  // A key package signs the staged image with its upgrade block; a plain key file makes none.
  if (given(key) && file_size(key) == static_cast<long long>(key_package::kSize)) {
    if (*size % 16 != 0) {
      std::printf("krv log : image %s is 0x%llX bytes long, not a multiple of 16: no upgrade signature can be "
                  "made!\n",
                  name.c_str(), static_cast<unsigned long long>(*size));
      return boot_code::kUnaligned;
    }
    UpgSigArgs upg(kUpgSlotCount, nullptr);
    upg[kUpgFile] = image.staging_path().c_str();
    upg[kUpgKeyPkg] = key;
    upg[kUpgMode] = "sig";
    if (int rc = krv_upgrade_sig_file(upg); rc != 0) {
      std::printf("krv log : upgrade signature of %s cannot be made!\n", name.c_str());
      return rc;
    }
  }
  if (!commit_together({&image, &bl2_out, &tpl_out, &sd_out})) {
    fail_write(name.c_str());
    return boot_code::kOutputWrite;
  }
  return 0;
}

int krv_uboot_process(const OptionVector& paths, Secrecy secrecy) {
  const char* image = slot(paths, 0);
  if (!given(image)) return boot_code::kImageRead;
  OutputFile staged;
  if (staged.open_copy(image, secrecy) != OutputStatus::kOk) return boot_code::kImageRead;
  return krv_uboot_finish(staged, image, slot(paths, 1), slot(paths, 2), secrecy);
}

int krv_fip_ddr_span(std::span<const uint8_t> hdr, uint64_t behind, const char* image, uint64_t* span_end) {
  *span_end = fip_hdr_v3::kSize;
  const size_t count = load_le16(hdr, fip_hdr_v3::kDdrTable + ddr_fw_table::kCount);
  if (count > ddr_fw_table::kCapacity) {
    std::printf("krv log : template image %s has %zu DDR firmware entries, more than %zu!\n", image, count,
                ddr_fw_table::kCapacity);
    return boot_code::kTemplateDdr;
  }
  // Each blob behind the header and behind the blob before it: the span copied up to the end of
  // the last one then holds every blob once, and none is encrypted twice or over the header.
  uint64_t end = fip_hdr_v3::kSize;
  for (size_t n = 0; n < count; ++n) {
    const size_t e = fip_hdr_v3::ddr_entry(n);
    const uint64_t off = load_le32(hdr, e + ddr_fw_entry::kOffset);
    const uint64_t len = load_le32(hdr, e + ddr_fw_entry::kLength);
    if (off < fip_hdr_v3::kSize) {
      std::printf("krv log : template image %s: DDR firmware entry %zu (offset 0x%llX) lies inside the header!\n",
                  image, n, static_cast<unsigned long long>(off));
      return boot_code::kTemplateDdr;
    }
    if (off < end) {
      std::printf("krv log : template image %s: DDR firmware entry %zu (offset 0x%llX) starts before the end of "
                  "entry %zu!\n",
                  image, n, static_cast<unsigned long long>(off), n - 1);
      return boot_code::kTemplateDdr;
    }
    end = off + len;
    if (end > behind) {
      std::printf("krv log : template image %s: DDR firmware entry %zu lies outside the file!\n", image, n);
      return boot_code::kTemplateDdr;
    }
  }
  if (end > kImageLimit) {
    std::printf("krv log : template image %s: DDR firmware too large for the image!\n", image);
    return boot_code::kTooLarge;
  }
  *span_end = end;
  return 0;
}

int krv_fip_open_image(OutputFile& out, const std::string& path, Secrecy secrecy,
                       std::span<const char* const> inputs, int create_code) {
  switch (out.open(path.c_str(), secrecy, inputs)) {
    case OutputStatus::kOk: return 0;
    case OutputStatus::kIsInput: return boot_code::kSameFile;
    default: return create_code;
  }
}

int krv_fip_open_bl2(const char* bl2, FilePtr& in) {
  in = open_input(bl2);
  std::optional<uint64_t> size = in ? stream_size(in.get()) : std::nullopt;
  if (!size || *size < uboot_image::kBl2Size) {
    std::printf("krv log : BL2 file %s is shorter than 0x%zX bytes or cannot be read!\n", bl2,
                uboot_image::kBl2Size);
    return boot_code::kBl2Short;
  }
  return 0;
}

int krv_fip_finish_v3(FipBuild& b, OutputFile& out, const std::string& out_path, const FipV3Tail& t) {
  int rc = 0;
  for (size_t k = 1; rc == 0 && k <= fip_hdr_v3::kStageCount; ++k)
    rc = krv_fip_place_stage(b, k, slot(t.args, k), t.defaults);
  if (rc == 0 && b.clear_aes_key && !out.make_secret()) rc = boot_code::kOutputWrite;
  if (rc == 0) {
    rc = krv_fip_seal_v3(b, t.ctx, t.encrypt_ddr, t.encrypt_hdr);
    if (rc == kErrBadSignature) krv_print_bad_signing_key(t.key_path);
  }
  if (rc == 0 && (fseeko(b.out, static_cast<off_t>(uboot_image::kFipHdr), SEEK_SET) != 0 || !out.write(b.hdr)))
    rc = boot_code::kOutputWrite;

  const char* usb = t.usb;
  const char* usb_handed = nullptr;
  if (rc == 0 && !b.is_signed && input_present(usb)) {
    std::optional<long long> usb_size = file_size(usb);
    if (usb_size && *usb_size <= static_cast<long long>(bl2u_rec::kMaxUsbBl2)) {
      bool embedded = false;
      rc = krv_fip_embed_usb_bl2(b.out, usb, &embedded);
      if (embedded) usb_handed = usb;
    }
  }
  if (t.hand_signed_usb && b.is_signed && input_present(usb)) usb_handed = usb;
  if (rc != 0) {
    if (rc == boot_code::kOutputWrite) fail_write(out_path.c_str());
    return rc;
  }
  return krv_uboot_finish(out, out_path, b.is_signed ? t.key_path : nullptr, usb_handed,
                          t.secret_derived || b.clear_aes_key ? Secrecy::kSecret : Secrecy::kPublic);
}

namespace {

// The template image of a "bootsig3" build: its header at 0x10000 and the DDR span behind it are
// copied into the image. 0 with *size its length, or kTemplateRead with its line.
int open_template(const char* path, FilePtr& tpl, uint64_t* size) {
  tpl = open_input(path);
  std::optional<uint64_t> got = tpl ? stream_size(tpl.get()) : std::nullopt;
  if (!got) {
    std::printf("krv log : template image %s cannot be read!\n", path);
    return boot_code::kTemplateRead;
  }
  *size = *got;
  if (*size < uboot_image::kFipHdr + fip_hdr_v3::kSize) {
    std::printf("krv log : template image %s is shorter than 0x%zX bytes!\n", path,
                uboot_image::kFipHdr + fip_hdr_v3::kSize);
    return boot_code::kTemplateRead;
  }
  return 0;
}

// Writes BL2, then the template's header and DDR span (or the new header), then zeros up to the
// next 16 KiB boundary of the header's coordinates, where R then stands.
int write_bl2_and_span(FipBuild& b, OutputFile& out, FILE* bl2, FILE* tpl, uint64_t span) {
  int rc = krv_file_copy(bl2, b.out, static_cast<int>(uboot_image::kBl2Size));
  if (rc == 0) {
    if (tpl) {
      rc = fseeko(tpl, static_cast<off_t>(uboot_image::kFipHdr), SEEK_SET) == 0
               ? krv_file_copy(tpl, b.out, static_cast<int>(span))
               : boot_code::kTemplateRead;
    } else if (!out.write(b.hdr)) {
      rc = boot_code::kOutputWrite;
    }
  }
  if (rc != 0) return rc;
  uint64_t padded = round_up(span, fip_hdr_v3::kSize);
  if (padded > span) {
    std::vector<uint8_t> zeros;
    try {
      zeros.assign(padded - span, 0);
    } catch (const std::bad_alloc&) {
      return boot_make_v3_code::kNoMemory;
    }
    if (!out.write(zeros)) return boot_code::kOutputWrite;
  }
  b.r = padded;
  return 0;
}

}  // namespace

int krv_boot_make_file_v3(const BootMakeArgsV3& args) {
  using namespace boot_make_args_v3;
  const char* bl2 = slot(args, kBl2);
  if (!input_present(bl2)) return boot_make_v3_code::kNoBl2;

  const char* key_path = slot(args, kKeyPkg);
  RsaCtx key;
  SecretBuffer aes_key(crypto::kAesKeySize);
  bool is_signed = false;
  if (int rc = fip_load_signing_key(key_path, key, aes_key.span(), &is_signed); rc != 0) return rc;
  const char* aes = slot(args, kAes);
  const bool encrypt = is_signed && aes && std::strcmp(aes, "enable") == 0;

  std::optional<std::string> out_name = fip_output_path(slot(args, kOutput), bl2, is_signed);
  if (!out_name) return boot_code::kNameTooLong;
  const std::string& out_path = *out_name;
  const char* tpl_path = slot(args, kInput);
  const char* usb = slot(args, kUsbBl2);
  const char* inputs[] = {bl2, slot(args, kBl30), slot(args, kBl31), slot(args, kBl32), slot(args, kBl33),
                          key_path, tpl_path, usb};
  if (int rc = krv_boot_check_outputs(out_path.c_str(), inputs); rc != 0) return rc;

  // The template and the BL2 are checked before the output is created.
  FilePtr tpl;
  uint64_t tpl_size = 0;
  if (input_present(tpl_path)) {
    if (int rc = open_template(tpl_path, tpl, &tpl_size); rc != 0) return rc;
  }
  FilePtr bl2_in;
  if (int rc = krv_fip_open_bl2(bl2, bl2_in); rc != 0) return rc;

  FipBuild b;
  b.is_signed = is_signed;
  b.aes_key = aes_key.data();
  if (tpl && !read_at(tpl.get(), uboot_image::kFipHdr, b.hdr.data(), b.hdr.size())) {
    std::printf("krv log : template image %s cannot be read!\n", tpl_path);
    return boot_code::kTemplateRead;
  }
  // The DDR span: the template header and the blobs behind it up to the end of the last entry.
  uint64_t span = fip_hdr_v3::kSize;
  if (tpl) {
    if (int rc = krv_fip_ddr_span(b.hdr, tpl_size - uboot_image::kFipHdr, tpl_path, &span); rc != 0) return rc;
  }

  OutputFile out;
  const Secrecy secrecy = encrypt || !is_signed ? Secrecy::kPublic : Secrecy::kSecret;
  if (int rc = krv_fip_open_image(out, out_path, secrecy, inputs, boot_make_v3_code::kOutputCreate); rc != 0)
    return rc;
  b.out = out.get();
  fip_v3_init_header(b.hdr);

  if (int rc = write_bl2_and_span(b, out, bl2_in.get(), tpl.get(), span); rc != 0) {
    if (rc == boot_code::kOutputWrite) fail_write(out_path.c_str());
    return rc;
  }
  // A signed image takes the USB BL2 as prepared: it becomes "%s.usb.bl2" as it stands.
  const FipV3Tail tail = {.args = args,
                          .defaults = kLoadRecDefaultsV3,
                          .ctx = &key.ctx,
                          .key_path = key_path,
                          .encrypt_ddr = encrypt,
                          .encrypt_hdr = encrypt,
                          .usb = usb,
                          .hand_signed_usb = true,
                          .secret_derived = is_signed && !encrypt};
  return krv_fip_finish_v3(b, out, out_path, tail);
}
