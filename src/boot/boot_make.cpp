#include "boot/boot_make.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "boot/fip_hdr.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "fileio/secret.h"
#include "keys/key_package.h"
#include "keys/rsa_key.h"

using namespace krv;

namespace {

// Blobs and stages are addressed by 32-bit offsets from the header and copied with int lengths.
constexpr uint64_t kImageLimit = INT_MAX - uboot_image::kFipHdr;

OptionVector parse_boot_make(int argc, char** argv) {
  OptionVector args = parse_options(argc, argv, boot_make_opt::kOptionNames);
  args.resize(boot_make_opt::kSlotCount, nullptr);
  return args;
}

// One accepted DDR firmware file: its bytes (at least 0x60 + blob length, zero beyond the
// file's end) and the length of its blob.
struct DdrFw {
  std::vector<uint8_t> bytes;
  size_t blob = 0;
  // A view into bytes, valid until that vector is resized or destroyed.
  std::span<const uint8_t> blob_bytes() const { return {bytes.data() + ddr_fw_file::kPayload, blob}; }
};

// Only the "KRV0" kind follows the size of the file. The other kinds have a fixed length, so a
// shorter payload is later padded with zeros and a longer one is cut.
size_t blob_length(std::span<const uint8_t> file, size_t payload) {
  if (text_at(file, ddr_fw_file::kKind, "KRV0")) return round_up(payload, ddr_fw_file::kKrv0Align);
  if (text_at(file, ddr_fw_file::kKind, "eaea")) return ddr_fw_file::kEaeaBlob;
  return ddr_fw_file::kOtherBlob;
}

// Reads, checks and enters DDR firmware file `path` as table entry `count`; R advances past its
// blob. *skipped when its buffer cannot be allocated.
int read_ddr_fw(const char* path, FipBuild& b, size_t count, DdrFw& fw, bool* skipped) {
  *skipped = false;
  std::optional<long long> size = file_size(path);
  if (size && static_cast<uint64_t>(*size) > kImageLimit + ddr_fw_file::kPayload) {
    std::printf("krv log : FW file %s is too large for the image!\n", path);
    return boot_code::kTooLarge;
  }
  FilePtr in = open_input(path);
  if (!in || !size) return boot_make_code::kDdrOpen;
  const size_t file_len = static_cast<size_t>(*size);
  try {
    fw.bytes.assign(std::max(file_len, ddr_fw_file::kPayload), 0);
  } catch (const std::bad_alloc&) {
    *skipped = true;
    return 0;
  }
  if (std::fread(fw.bytes.data(), 1, file_len, in.get()) != file_len || std::fgetc(in.get()) != EOF) {
    std::printf("krv log : FW file %s cannot be read!\n", path);
    return boot_code::kDdrRead;
  }
  std::span<const uint8_t> file(fw.bytes);
  if (load_le32(file, ddr_fw_file::kMagic) != ddr_fw_table::kMagicValue) {
    std::printf("krv log : FW file %s magic error!\n", path);
    return boot_make_code::kDdrMagic;
  }
  uint8_t digest[crypto::kSha256Size];
  if (!crypto::sha256(file.subspan(ddr_fw_file::kMagic, file_len - ddr_fw_file::kMagic), digest) ||
      !std::equal(digest, digest + sizeof digest, file.begin() + ddr_fw_file::kDigest)) {
    std::printf("krv log : FW file %s checksum error!\n", path);
    return boot_make_code::kDdrChecksum;
  }
  const size_t payload = file_len > ddr_fw_file::kPayload ? file_len - ddr_fw_file::kPayload : 0;
  fw.blob = blob_length(file, payload);
  const uint64_t at = round_up(b.r, ddr_fw_file::kBlobAlign);
  if (at + fw.blob > kImageLimit) {
    std::printf("krv log : FW file %s is too large for the image!\n", path);
    return boot_code::kTooLarge;
  }
  try {
    if (fw.bytes.size() < ddr_fw_file::kPayload + fw.blob) fw.bytes.resize(ddr_fw_file::kPayload + fw.blob, 0);
  } catch (const std::bad_alloc&) {
    *skipped = true;
    fw.bytes.clear();
    return 0;
  }

  std::span<uint8_t> hdr(b.hdr);
  const size_t e = fip_hdr_v3::ddr_entry(count);
  std::copy_n(fw.bytes.begin() + ddr_fw_file::kEntry, ddr_fw_entry::kSize, hdr.begin() + static_cast<std::ptrdiff_t>(e));
  store_le32(hdr, e + ddr_fw_entry::kOffset, static_cast<uint32_t>(at));
  store_le32(hdr, e + ddr_fw_entry::kLength, static_cast<uint32_t>(fw.blob));
  if (!crypto::sha256(fw.blob_bytes(), hdr.data() + e + ddr_fw_entry::kDigest)) return boot_code::kOutputWrite;
  b.r = at + fw.blob;
  return 0;
}

// Reads the DDR firmware files of "ddrfw0" to "ddrfw9" in order into the table, skipping the
// missing ones and those without memory.
int read_ddr_table(const OptionVector& args, FipBuild& b, std::vector<DdrFw>& ddr) {
  using namespace boot_make_opt;
  for (size_t n = 0; n < kDdrFwCount; ++n) {
    const char* path = args[kDdrFw0 + n];
    if (!input_present(path)) continue;
    DdrFw fw;
    bool skipped = false;
    if (int rc = read_ddr_fw(path, b, ddr.size(), fw, &skipped); rc != 0) return rc;
    if (skipped) continue;
    ddr.push_back(std::move(fw));
    store_le16(b.hdr, fip_hdr_v3::kDdrTable + ddr_fw_table::kCount, static_cast<uint16_t>(ddr.size()));
  }
  return 0;
}

// Writes the blobs behind the header in table order, the gap in front of each filled with filler.
int write_ddr_blobs(std::span<const uint8_t> hdr, OutputFile& out, const std::vector<DdrFw>& ddr) {
  for (size_t n = 0; n < ddr.size(); ++n) {
    if (n > 0) {
      const size_t e = fip_hdr_v3::ddr_entry(n), p = fip_hdr_v3::ddr_entry(n - 1);
      int64_t gap = int64_t{load_le32(hdr, e + ddr_fw_entry::kOffset)} -
                    (int64_t{load_le32(hdr, p + ddr_fw_entry::kOffset)} + load_le32(hdr, p + ddr_fw_entry::kLength));
      if (gap < 0) {
        std::printf("\nkrv log : module offset illegal! Internal error!\n");
        return boot_make_code::kDdrOverlap;
      }
      if (gap > 0 && !krv_boot_write_filler(out, static_cast<size_t>(gap))) return boot_code::kOutputWrite;
    }
    if (!out.write(ddr[n].blob_bytes())) return boot_code::kOutputWrite;
  }
  return 0;
}

}  // namespace

int krv_mk_sd(int argc, char** argv) {
  OptionVector args = parse_options(argc, argv, mk_sd_args::kOptionNames);
  const char* input = slot(args, mk_sd_args::kInput);
  const char* output = slot(args, mk_sd_args::kOutput);
  InputStatus status = InputStatus::kOk;
  FilePtr in = open_input(input, &status);
  if (!in) {
    if (given(input)) {
      std::printf("krv log : error! cannot read input [%s]: %s\n", input,
                  status_reason(status).c_str());
    }
    return -1;
  }
  if (!given(output)) return -1;
  OutputFile out;
  if (out.open(output, Secrecy::kPublic, {input}) != OutputStatus::kOk) return -1;
  try {
    return krv_write_sd_image(in.get(), out) && out.commit() ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int krv_boot_make(int argc, char** argv) {
  parse_boot_make(argc, argv);
  return krv_boot_make_v3(argc, argv);
}

int krv_boot_make_v3(int argc, char** argv) {
  using namespace boot_make_opt;
  const OptionVector args = parse_boot_make(argc, argv);
  const char* bl2 = args[kBl2];
  if (!input_present(bl2)) return boot_make_code::kNoBl2;

  const char* key_path = args[kUserKey];
  RsaCtx key;
  SecretBuffer aes_key(crypto::kAesKeySize);
  bool is_signed = false;
  if (int rc = fip_load_signing_key(key_path, key, aes_key.span(), &is_signed); rc != 0) return rc;

  std::optional<std::string> out_name = fip_output_path(args[kOutput], bl2, is_signed);
  if (!out_name) return boot_code::kNameTooLong;
  const std::string& out_path = *out_name;
  std::vector<const char*> inputs = {bl2, args[kBl30], args[kBl31], args[kBl32], args[kBl33], key_path, args[kBl2Usb]};
  for (size_t n = 0; n < kDdrFwCount; ++n) inputs.push_back(args[kDdrFw0 + n]);
  if (int rc = krv_boot_check_outputs(out_path.c_str(), inputs); rc != 0) return rc;

  FilePtr bl2_in;
  if (int rc = krv_fip_open_bl2(bl2, bl2_in); rc != 0) return rc;

  OutputFile out;
  if (int rc = krv_fip_open_image(out, out_path, Secrecy::kPublic, inputs, boot_make_code::kOutputCreate);
      rc != 0)
    return rc;

  FipBuild b;
  b.out = out.get();
  b.is_signed = is_signed;
  b.aes_key = aes_key.data();
  std::span<uint8_t> hdr(b.hdr);
  store_le32(hdr, fip_hdr_v3::kDdrTable + ddr_fw_table::kMagic, ddr_fw_table::kMagicValue);

  std::vector<DdrFw> ddr;
  if (int rc = read_ddr_table(args, b, ddr); rc != 0) return rc;
  fip_v3_init_header(hdr);

  int rc = krv_file_copy(bl2_in.get(), b.out, static_cast<int>(uboot_image::kBl2Size));
  if (rc == 0 && !out.write(b.hdr)) rc = boot_code::kOutputWrite;
  if (rc == 0) rc = write_ddr_blobs(b.hdr, out, ddr);
  if (rc != 0) {
    if (rc == boot_code::kOutputWrite) std::printf("krv log : write to %s failed!\n", out_path.c_str());
    return rc;
  }
  const FipV3Tail tail = {.args = args,
                          .defaults = kLoadRecDefaultsMk3,
                          .ctx = &key.ctx,
                          .key_path = key_path,
                          .encrypt_ddr = false,
                          .encrypt_hdr = true,
                          .usb = args[kBl2Usb],
                          .hand_signed_usb = false,
                          .secret_derived = false};
  return krv_fip_finish_v3(b, out, out_path, tail);
}
