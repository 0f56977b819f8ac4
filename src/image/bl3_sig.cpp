#include "image/bl3_sig.h"


#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileio/crypto.h"
#include "fileio/bytes.h"
#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/file_types.h"
#include "fileio/file_util.h"
#include "image/ctrl_blk.h"
#include "image/lz4_container.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"

using namespace krv;
namespace code = bl3_sig_code;
namespace slots = bl3_sig_args;

namespace {


// The signing key file: --userkey when given, else --krvuserkey.
const char* signing_key_path(const Bl3SigArgs& args) {
  const char* user = slot(args, slots::kUserKey);
  return user ? user : slot(args, slots::kKrvUserKey);
}

// Stage UUIDs as they are stored: the first three groups of the text form little-endian, the
// last eight bytes in text order.
struct StageType {
  const char* name;
  std::array<uint8_t, 16> uuid;
};
constexpr StageType kStageTypes[] = {
    {"bl30", {0x97, 0x66, 0xfd, 0x3d, 0x89, 0xbe, 0xe8, 0x49, 0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82, 0x13}},
    {"bl301", {0xdd, 0xcc, 0xbb, 0xaa, 0xcd, 0xab, 0xef, 0xef, 0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd}},
    {"bl31", {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46, 0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00}},
    {"bl32", {0x05, 0xd0, 0xe1, 0x89, 0x53, 0xdc, 0x13, 0x47, 0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e, 0x38}},
    {"bl33", {0xd6, 0xd0, 0xee, 0xa7, 0xfc, 0xea, 0xd5, 0x4b, 0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6, 0xe4}},
};

// The payload size for n stage bytes: "bl30" fills whole sectors by itself; every other type
// makes the image header and the payload together fill whole sectors.
long long payload_size(const char* type, long long n) {
  if (type && std::strcmp(type, "bl30") == 0) return (n + 511) / 512 * 512;
  return (n + static_cast<long long>(img_hdr_v3::kSize) + 511) / 512 * 512 -
         static_cast<long long>(img_hdr_v3::kSize);
}

// The last 32 bytes of a file: the AES key of a key package, the tail of any other key file.
bool read_key_tail(const char* path, std::span<uint8_t, 32> out) {
  if (!path) return false;
  FilePtr f = open_input(path);
  if (!f || std::fseek(f.get(), -32, SEEK_END) != 0) return false;
  return std::fread(out.data(), 1, out.size(), f.get()) == out.size();
}

// The signed stage key area of the key file: record, blob from 0x30 and the key digest. Only keys
// of 1024, 2048 and 4096 bits give the 1076-byte v3 blob whose data is the RsaPubKey at 0x58;
// any other key file that loads (text, three-slot form) has no blob and cannot be written.
int build_key_area(const char* key_path, std::span<uint8_t, stage_key_area::kSize> area) {
  std::fill(area.begin(), area.end(), 0);
  key_hdr_prepare(area);
  std::vector<uint8_t> blob(key_blob::kBufferSize, 0);
  int len = krv_create_key_from_file_x(0, key_path, blob, area.first(key_hdr::kSize),
                                       stage_key_area::kBlob);
  if (len != static_cast<int>(key_blob::kV3Size)) return code::kNoKeyBlob;
  std::memcpy(area.data() + stage_key_area::kBlob, blob.data(), key_blob::kV3Size);
  store_le32(area, key_hdr::kLength, static_cast<uint32_t>(stage_key_area::kSize));
  krv::crypto::sha256(std::span<const uint8_t>(area).subspan(stage_key_area::kPubKeyRec, pub_key_rec::kHashed),
                      area.data() + stage_key_area::kKeyDigest);
  return 0;
}

// The unsigned area: only the prepared record head.
void unsigned_key_area(std::span<uint8_t, stage_key_area::kSize> area) {
  std::fill(area.begin(), area.end(), 0);
  key_hdr_prepare(area);
}

// Turns the temporary file into an LZ4C container of its own content, by way of the temporary
// "<temporary>.lz4" (created exclusively, removed on every path).
int compress_stage(TempFile& tmp, Lz4cForm form) {
  std::optional<std::vector<uint8_t>> raw = read_input(tmp.c_str());
  if (!raw) return code::kTempWrite;
  std::vector<uint8_t> packed;
  if (krv_lz4c_pack(*raw, form, packed) != Lz4cResult::kOk) return code::kCompress;
  std::optional<std::string> name = derived_name("%s.lz4", tmp.c_str());
  TempFile lz4;
  if (!name || !lz4.create(*name, Secrecy::kPublic) || !lz4.write(packed) || !lz4.close()) {
    return code::kCompress;
  }
  return krv_file_duplicate(lz4.c_str(), tmp.c_str());
}

// Steps of the v3 signer once the output and the temporary are open; the caller commits.
int sign_v3(const Bl3SigArgs& args, OutputFile& out, TempFile& tmp, const char* key_path,
            mbedtls_rsa_context* key, std::span<const uint8_t, stage_key_area::kSize> area) {
  const char* input = slot(args, slots::kInput);
  const bool signing = key != nullptr;

  // Copy the stage, without its ExtHdr, to the temporary file.
  std::optional<long long> in_size = file_size(input);
  FilePtr in = open_input(input);
  if (!in || !in_size) return code::kInputRead;
  std::array<uint8_t, ext_hdr::kHeadSize> head{};
  size_t got = std::fread(head.data(), 1, head.size(), in.get());
  if (got < head.size() && std::ferror(in.get())) return code::kInputRead;
  const bool ext = got >= 4 && load_le32(head, ext_hdr::kMagic) == ext_hdr::kMagicValue;
  const long long skip = ext ? static_cast<long long>(ext_hdr::kSize) : 0;
  if (*in_size > INT_MAX) return code::kTooLarge;
  if (*in_size > skip) {
    if (std::fseek(in.get(), static_cast<long>(skip), SEEK_SET) != 0) return code::kInputRead;
    int rc = krv_file_copy(in.get(), tmp.get(), static_cast<int>(*in_size - skip));
    if (rc != 0) return rc;
  }
  in.reset();
  if (!tmp.close()) return code::kTempWrite;

  const char* compress = slot(args, slots::kCompress);
  if (compress && std::strncmp(compress, "lz4", 3) == 0) {
    int rc = compress_stage(tmp, std::strcmp(compress, "lz4-fix") == 0 ? Lz4cForm::kFixed
                                                                           : Lz4cForm::kNormal);
    if (rc != 0) return rc;
  }

  const char* type = slot(args, slots::kType);
  std::optional<long long> n = file_size(tmp.c_str());
  if (!n) return code::kTempWrite;
  const long long p = payload_size(type, *n);
  const long long aes_len = static_cast<long long>(img_hdr_v3::kSize) + p;
  if (aes_len + static_cast<long long>(bl3x_hdr::kSize + stage_key_area::kSize) > INT_MAX)
    return code::kTooLarge;
  if (int rc = krv_file_boom(tmp.c_str(), static_cast<int>(p), 0); rc != 0) return rc;

  SecretBuffer hdr_buf(img_hdr_v3::kSize);
  std::span<uint8_t> hdr = hdr_buf.span();
  store_text(hdr, img_hdr_v3::kMagic, "@KRV");
  store_le32(hdr, img_hdr_v3::kOne, 1);
  store_le64(hdr, img_hdr_v3::kPayloadSize, static_cast<uint64_t>(p));
  store_le64(hdr, img_hdr_v3::kHdrSize, img_hdr_v3::kSize);
  if (signing) {
    // A key file that cannot be opened leaves the key field zero.
    SecretBuffer tail(32);
    if (read_key_tail(key_path, tail.span().first<32>())) {
      std::memcpy(hdr.data() + img_hdr_v3::kKeyField, tail.data(), tail.size());
    }
    if (!type) return 18817;
    const StageType* found = nullptr;
    for (const StageType& t : kStageTypes) {
      if (std::strcmp(t.name, type) == 0) found = &t;
    }
    if (!found) return 18843;
    std::memcpy(hdr.data() + img_hdr_v3::kUuid, found->uuid.data(), found->uuid.size());
  }
  if (int rc = krv_file_sha2_pqt(tmp.c_str(), hdr.data() + img_hdr_v3::kPayloadDigest);
      rc != 0) {
    return rc;
  }

  uint8_t digest[32];
  if (signing) {
    const size_t k = krv::rsa_len(key);
    const size_t sig_at = img_hdr_v3::kSize - k;
    krv::crypto::sha256(std::span<const uint8_t>(hdr.data() + img_hdr_v3::kHashedFrom, sig_at - img_hdr_v3::kHashedFrom),
                        digest);
    if (int rc = rsa_pkcs1_sign_checked(key, digest, hdr.data() + sig_at); rc != 0) {
      if (rc == krv::kErrBadSignature) krv_print_bad_signing_key(key_path);
      return rc;
    }
  } else {
    krv::crypto::sha256(std::span<const uint8_t>(hdr.data() + img_hdr_v3::kHashedFrom,
                                                 img_hdr_v3::kUnsignedDigest - img_hdr_v3::kHashedFrom),
                        digest);
    std::memcpy(hdr.data() + img_hdr_v3::kUnsignedDigest, digest, sizeof digest);
  }

  bool written = true;
  if (ext) {
    std::array<uint8_t, bl3x_hdr::kSize> bl3x{};
    store_text(bl3x, bl3x_hdr::kMagic, "BL3X-HDR");
    store_le32(bl3x, bl3x_hdr::kHdrSize, bl3x_hdr::kSize);
    std::span<uint8_t> rec = std::span(bl3x).subspan(bl3x_hdr::kLoadRec, load_rec::kSize);
    store_le64(rec, load_rec::kFirst, load_le64(head, ext_hdr::kFirst));
    store_le64(rec, load_rec::kSecond, load_le64(head, ext_hdr::kSecond));
    store_le64(rec, load_rec::kThird, load_le64(head, ext_hdr::kThird));
    store_le32(rec, load_rec::kFourth, static_cast<uint32_t>(load_le64(head, ext_hdr::kFourth)));
    store_le32(rec, load_rec::kFifth, static_cast<uint32_t>(load_le64(head, ext_hdr::kFifth)));
    std::memcpy(bl3x.data() + bl3x_hdr::kExtHead, head.data(), head.size());
    written = out.write(bl3x);
  }
  written = written && out.write(area) && out.write(hdr);
  if (!out.close_staging() || !written) return code::kOutputWrite;
  // An empty payload (an empty "bl30" stage) has nothing to append.
  if (p > 0) {
    if (int rc = krv_file_append(tmp.c_str(), out.staging_path().c_str()); rc != 0) return rc;
  }

  const char* aes = slot(args, slots::kAes);
  if (aes && std::strcmp(aes, "enable") == 0) {
    SecretBuffer block(key_block::kSize);  // the key, then a zero IV
    if (!read_key_tail(key_path, block.span().first<32>())) return code::kAesKeyRead;
    const long start = static_cast<long>((ext ? bl3x_hdr::kSize : 0) + signed_stage_file::kImgHdr);
    if (!out.reopen() || std::fseek(out.get(), start, SEEK_SET) != 0) return code::kOutputWrite;
    if (int rc = krv_file_aes(out.get(), static_cast<int>(aes_len), block.data(), 1); rc != 0)
      return rc;
  }
  return 0;
}

// Steps of the v2 signer once the output and the temporary are open; the caller commits.
int sign_v2(const Bl3SigArgs& args, OutputFile& out, TempFile& tmp, mbedtls_rsa_context* key,
            std::span<const uint8_t, stage_key_area::kSize> area) {
  if (!tmp.close()) return code::kTempWrite;
  if (int rc = krv_file_duplicate(slot(args, slots::kInput), tmp.c_str()); rc != 0) return rc;
  if (!tmp.reopen()) return code::kTempWrite;
  SecretBuffer block(ctrl_blk::kSize);
  // A short file leaves zeros, which the block check refuses.
  if (std::fread(block.data(), 1, block.size(), tmp.get()) < block.size() && std::ferror(tmp.get())) {
    return code::kTempWrite;
  }
  if (int rc = krv_ctrl_blk_check(block); rc != 0) return rc;
  std::array<uint8_t, ext_hdr::kHeadSize> head;
  std::memcpy(head.data(), block.data() + ctrl_blk::kExtHead, head.size());
  if (int rc = krv_ctrl_blk_wrap(block, key); rc != 0) {
    if (rc == krv::kErrBadSignature) krv_print_bad_signing_key(signing_key_path(args));
    return rc;
  }
  if (std::fseek(tmp.get(), 0, SEEK_SET) != 0 || !tmp.write(block.span())) return code::kTempWrite;
  if (!tmp.close()) return code::kTempWrite;

  bool written = true;
  if (load_le32(head, ext_hdr::kMagic) == ext_hdr::kMagicValue) written = out.write(head);
  written = written && out.write(area);
  if (!out.close_staging() || !written) return code::kOutputWrite;
  return krv_file_append(tmp.c_str(), out.staging_path().c_str());
}

// Checks shared by both signers before anything is written: an output path that is neither the
// input nor a key file named (the one that signs, and the package that --userkey overrides),
// nor a directory, FIFO or device; then the output and the temporary "<output>.<number>.tp" are
// opened (a number whose name is taken draws again).
int open_files(const Bl3SigArgs& args, Secrecy secrecy, OutputFile& out, TempFile& tmp) {
  const char* output = slot(args, slots::kOutput);
  if (!output || !*output) return code::kNoOutput;
  switch (out.open(output, secrecy,
                   {slot(args, slots::kInput), slot(args, slots::kKrvUserKey), slot(args, slots::kUserKey)})) {
    case OutputStatus::kOk: break;
    case OutputStatus::kIsInput:
      for (auto [in, name] : {std::pair{slots::kInput, "input"}, std::pair{slots::kKrvUserKey, "krvuserkey"},
                              std::pair{slots::kUserKey, "userkey"}}) {
        if (same_file(output, slot(args, in))) {
          std::printf("krv log: error! output [%s] is the [%s] file\n", output, name);
          break;
        }
      }
      return code::kSameFile;
    // A folder that takes no file fails first where the temporary is made beside the output.
    case OutputStatus::kCannotCreate: return code::kTempWrite;
    default: return code::kOutputWrite;
  }
  constexpr const char* kTmp = "%s.%09d.tp";
  if (!derived_name(kTmp, output, 0)) return code::kNameTooLong;
  if (!tmp.create_numbered(kTmp, output, INT_MAX, Secrecy::kPublic)) {
    return derived_name(kTmp, output, 0) ? code::kTempWrite : code::kNameTooLong;
  }
  return 0;
}

}  // namespace

int krv_bl3_sig_file_v3(const Bl3SigArgs& args) {
  const char* input = slot(args, slots::kInput);
  // A FIFO or device is no stage: it would block the run or be read without end.
  if (!input || !file_exists(input) || special_file(input)) return 18570;
  const char* key_path = signing_key_path(args);
  const bool signing = key_path && file_exists(key_path);
  RsaCtx rsa;
  std::array<uint8_t, stage_key_area::kSize> area;
  if (signing) {
    if (int rc = krv_pq_load_rsa_key_file(&rsa.ctx, key_path); rc != 0) return rc;
    if (int rc = build_key_area(key_path, area); rc != 0) return rc;
  } else {
    unsigned_key_area(area);
  }

  // The image header holds the key field, the AES key of a key package: owner-only.
  OutputFile out;
  TempFile tmp;
  if (int rc = open_files(args, signing ? Secrecy::kSecret : Secrecy::kPublic, out, tmp); rc != 0) return rc;
  const char* compress = slot(args, slots::kCompress);
  if (compress && std::strncmp(compress, "lz4", 3) == 0 && !derived_name("%s.lz4", tmp.c_str())) {
    return code::kNameTooLong;
  }
  if (int rc = sign_v3(args, out, tmp, key_path, signing ? &rsa.ctx : nullptr, area); rc != 0) return rc;
  return out.commit() ? 0 : code::kOutputWrite;
}

int krv_bl3_sig_file(const Bl3SigArgs& args) {
  const char* input = slot(args, slots::kInput);
  if (!input || !file_exists(input) || special_file(input)) return 18330;
  const char* key_path = signing_key_path(args);
  RsaCtx rsa;
  if (int rc = krv_pq_load_rsa_key_file(&rsa.ctx, key_path); rc != 0) return rc;
  std::array<uint8_t, stage_key_area::kSize> area;
  if (int rc = build_key_area(key_path, area); rc != 0) return rc;

  OutputFile out;
  TempFile tmp;
  if (int rc = open_files(args, Secrecy::kPublic, out, tmp); rc != 0) return rc;
  if (int rc = sign_v2(args, out, tmp, &rsa.ctx, area); rc != 0) return rc;
  return out.commit() ? 0 : code::kOutputWrite;
}

int krv_bl3_sig(int argc, char** argv) {
  if (argument_count(argc, argv, slots::kOptionNames) <= 3) return 18484;
  Bl3SigArgs args = parse_options(argc, argv, slots::kOptionNames);
  args.resize(slots::kSlotCount, nullptr);
  const char* input = args[slots::kInput];
  if (!input || !file_exists(input)) return 18512;
  std::string output;
  if (!args[slots::kOutput]) {
    const char* krv_key = args[slots::kKrvUserKey];
    const char* user_key = args[slots::kUserKey];
    bool keyed = (krv_key && file_exists(krv_key)) || (user_key && file_exists(user_key));
    std::optional<std::string> name = derived_name("%s%s", input, keyed ? ".sig" : ".pkg");
    if (!name) return code::kNameTooLong;
    output = *name;
    args[slots::kOutput] = output.c_str();
  }
  return krv_bl3_sig_file_v3(args);
}

int krv_bl3_sig_v3(int argc, char** argv) {
  if (argument_count(argc, argv, slots::kOptionNamesV3) <= 3) return 18981;
  Bl3SigArgs args = parse_options(argc, argv, slots::kOptionNamesV3);
  args.resize(slots::kSlotCount, nullptr);
  const char* input = args[slots::kInput];
  if (!input || !file_exists(input)) return 19008;
  std::string output;
  if (!args[slots::kOutput]) {
    std::optional<std::string> name = derived_name("%s.sig", input);
    if (!name) return code::kNameTooLong;
    output = *name;
    args[slots::kOutput] = output.c_str();
  }
  return krv_bl3_sig_file_v3(args);
}
