#include "image/bl3_sig.h"

#include <sys/stat.h>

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


// Wipes a buffer that held key bytes when it goes out of scope.
template <size_t N>
struct SecretBytes {
  std::array<uint8_t, N> b{};
  ~SecretBytes() { krv::wipe(b.data(), b.size()); }
};

// The signing key file: --userkey when given, else --krvuserkey.
const char* signing_key_path(const Bl3SigArgs& args) {
  const char* user = slot(args, slots::kUserKey);
  return user ? user : slot(args, slots::kKrvUserKey);
}

struct StageType {
  const char* name;
  const char* uuid;
};
constexpr StageType kStageTypes[] = {
    {"bl30", "3dfd6697-be89-49e8-ae5d-78a140608213"},
    {"bl301", "aabbccdd-abcd-efef-abcd-12345678abcd"},
    {"bl31", "6d08d447-fe4c-4698-9b95-2950cbbd5a00"},
    {"bl32", "89e1d005-dc53-4713-8d2b-500a4b7a3e38"},
    {"bl33", "a7eed0d6-eafc-4bd5-9782-9934f234b6e4"},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// GUID layout of a textual UUID: the first three groups little-endian, the last eight bytes in
// text order. The table's texts are well formed.
void store_uuid(std::span<uint8_t> out, const char* text) {
  uint8_t be[16];
  size_t n = 0;
  for (const char* p = text; *p && n < 16; ++p) {
    if (*p == '-') continue;
    be[n++] = static_cast<uint8_t>(hex_digit(p[0]) << 4 | hex_digit(p[1]));
    ++p;
  }
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; ++i) out[i] = be[order[i]];
}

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
  FilePtr f = open_file(path, "rb");
  if (!f || std::fseek(f.get(), -32, SEEK_END) != 0) return false;
  return std::fread(out.data(), 1, out.size(), f.get()) == out.size();
}

bool write_all(FILE* f, std::span<const uint8_t> bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

// Closes a written file and reports whether everything reached it.
bool close_written(FilePtr f) {
  bool ok = std::fflush(f.get()) == 0 && !std::ferror(f.get());
  return std::fclose(f.release()) == 0 && ok;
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

// Files that a worker names; the outer worker removes them whatever the inner steps did.
struct WorkFiles {
  std::string tmp;
  std::string lz4;
  const char* output = nullptr;
  // Set once the worker has created the output as a regular file: only then is a failure's
  // removal of the output safe. A file left there by an earlier run, a directory or a device
  // named as output is not the worker's to remove.
  bool output_created = false;
};

void remove_work_files(const WorkFiles& files, int rc) {
  std::remove(files.tmp.c_str());
  if (!files.lz4.empty()) std::remove(files.lz4.c_str());
  if (rc != 0 && files.output_created) std::remove(files.output);
}

FilePtr create_output(WorkFiles& files, bool secret) {
  FilePtr out = secret ? open_secret_file(files.output) : open_file(files.output, "wb");
  struct stat st;
  if (out && ::fstat(fileno(out.get()), &st) == 0 && S_ISREG(st.st_mode)) files.output_created = true;
  return out;
}

// Turns the temporary file into an LZ4C container of its own content, by way of "%s.lz4".
int compress_stage(const WorkFiles& files, Lz4cForm form) {
  std::optional<std::string> raw = read_file(files.tmp.c_str());
  if (!raw) return code::kTempWrite;
  std::vector<uint8_t> packed;
  if (krv_lz4c_pack(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()), form,
                    packed) != Lz4cResult::kOk) {
    return code::kCompress;
  }
  FilePtr out = open_file(files.lz4.c_str(), "wb");
  if (!out) return code::kCompress;
  bool written = write_all(out.get(), packed);
  if (!close_written(std::move(out)) || !written) return code::kCompress;
  return krv_file_duplicate(files.lz4.c_str(), files.tmp.c_str());
}

// Steps of the v3 signer after the temporary name is known; the caller cleans up.
int sign_v3(const Bl3SigArgs& args, WorkFiles& files, const char* key_path,
            mbedtls_rsa_context* key, std::span<const uint8_t, stage_key_area::kSize> area) {
  const char* input = slot(args, slots::kInput);
  const bool signing = key != nullptr;

  // Copy the stage, without its ExtHdr, to the temporary file.
  std::optional<long long> in_size = file_size(input);
  FilePtr in = open_file(input, "rb");
  if (!in || !in_size) return code::kInputRead;
  FilePtr tmp = open_file(files.tmp.c_str(), "wb");
  if (!tmp) return code::kTempWrite;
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
  if (!close_written(std::move(tmp))) return code::kTempWrite;

  const char* compress = slot(args, slots::kCompress);
  if (compress && std::strncmp(compress, "lz4", 3) == 0) {
    int rc = compress_stage(files, std::strcmp(compress, "lz4-fix") == 0 ? Lz4cForm::kFixed
                                                                           : Lz4cForm::kNormal);
    if (rc != 0) return rc;
  }

  const char* type = slot(args, slots::kType);
  std::optional<long long> n = file_size(files.tmp.c_str());
  if (!n) return code::kTempWrite;
  const long long p = payload_size(type, *n);
  const long long aes_len = static_cast<long long>(img_hdr_v3::kSize) + p;
  if (aes_len + static_cast<long long>(bl3x_hdr::kSize + stage_key_area::kSize) > INT_MAX)
    return code::kTooLarge;
  if (int rc = krv_file_boom(files.tmp.c_str(), static_cast<int>(p), 0); rc != 0) return rc;

  SecretBytes<img_hdr_v3::kSize> hdr_buf;
  std::span<uint8_t> hdr(hdr_buf.b);
  store_text(hdr, img_hdr_v3::kMagic, "@KRV");
  store_le32(hdr, img_hdr_v3::kOne, 1);
  store_le64(hdr, img_hdr_v3::kPayloadSize, static_cast<uint64_t>(p));
  store_le64(hdr, img_hdr_v3::kHdrSize, img_hdr_v3::kSize);
  if (signing) {
    // A key file that cannot be opened leaves the key field zero.
    SecretBytes<32> tail;
    if (read_key_tail(key_path, tail.b)) {
      std::memcpy(hdr.data() + img_hdr_v3::kKeyField, tail.b.data(), tail.b.size());
    }
    if (!type) return 18817;
    const StageType* found = nullptr;
    for (const StageType& t : kStageTypes) {
      if (std::strcmp(t.name, type) == 0) found = &t;
    }
    if (!found) return 18843;
    store_uuid(hdr.subspan(img_hdr_v3::kUuid, 16), found->uuid);
  }
  if (int rc = krv_file_sha2_pqt(files.tmp.c_str(), hdr.data() + img_hdr_v3::kPayloadDigest);
      rc != 0) {
    return rc;
  }

  uint8_t digest[32];
  if (signing) {
    const size_t k = krv::rsa_len(key);
    const size_t sig_at = img_hdr_v3::kSize - k;
    krv::crypto::sha256(std::span<const uint8_t>(hdr.data() + img_hdr_v3::kHashedFrom, sig_at - img_hdr_v3::kHashedFrom),
                        digest);
    if (int rc = rsa_pkcs1_sign(key, digest, hdr.data() + sig_at); rc != 0) return rc;
  } else {
    krv::crypto::sha256(std::span<const uint8_t>(hdr.data() + img_hdr_v3::kHashedFrom,
                                                 img_hdr_v3::kUnsignedDigest - img_hdr_v3::kHashedFrom),
                        digest);
    std::memcpy(hdr.data() + img_hdr_v3::kUnsignedDigest, digest, sizeof digest);
  }

  // The image header holds the key field, the AES key of a key package: owner-only.
  FilePtr out = create_output(files, signing);
  if (!out) return code::kOutputWrite;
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
    written = write_all(out.get(), bl3x);
  }
  written = written && write_all(out.get(), area) && write_all(out.get(), hdr);
  if (!close_written(std::move(out)) || !written) return code::kOutputWrite;
  // An empty payload (an empty "bl30" stage) has nothing to append.
  if (p > 0) {
    if (int rc = krv_file_append(files.tmp.c_str(), files.output); rc != 0) return rc;
  }

  const char* aes = slot(args, slots::kAes);
  if (aes && std::strcmp(aes, "enable") == 0) {
    SecretBytes<key_block::kSize> block;  // the key, then a zero IV
    if (!read_key_tail(key_path, std::span(block.b).first<32>())) return code::kAesKeyRead;
    FilePtr f = open_file(files.output, "rb+");
    const long start = static_cast<long>((ext ? bl3x_hdr::kSize : 0) + signed_stage_file::kImgHdr);
    if (!f || std::fseek(f.get(), start, SEEK_SET) != 0) return code::kOutputWrite;
    if (int rc = krv_file_aes(f.get(), static_cast<int>(aes_len), block.b.data(), 1); rc != 0)
      return rc;
    if (!close_written(std::move(f))) return code::kOutputWrite;
  }
  return 0;
}

// Steps of the v2 signer after the temporary name is known; the caller cleans up.
int sign_v2(const Bl3SigArgs& args, WorkFiles& files, mbedtls_rsa_context* key,
            std::span<const uint8_t, stage_key_area::kSize> area) {
  if (int rc = krv_file_duplicate(slot(args, slots::kInput), files.tmp.c_str()); rc != 0)
    return rc;
  FilePtr tmp = open_file(files.tmp.c_str(), "rb+");
  if (!tmp) return code::kTempWrite;
  SecretBytes<ctrl_blk::kSize> block;
  // A short file leaves zeros, which the block check refuses.
  if (std::fread(block.b.data(), 1, block.b.size(), tmp.get()) < block.b.size() &&
      std::ferror(tmp.get())) {
    return code::kTempWrite;
  }
  if (int rc = krv_ctrl_blk_check(block.b); rc != 0) return rc;
  std::array<uint8_t, ext_hdr::kHeadSize> head;
  std::memcpy(head.data(), block.b.data() + ctrl_blk::kExtHead, head.size());
  if (int rc = krv_ctrl_blk_wrap(block.b, key); rc != 0) return rc;
  if (std::fseek(tmp.get(), 0, SEEK_SET) != 0 || !write_all(tmp.get(), block.b))
    return code::kTempWrite;
  if (!close_written(std::move(tmp))) return code::kTempWrite;

  FilePtr out = create_output(files, false);
  if (!out) return code::kOutputWrite;
  bool written = true;
  if (load_le32(head, ext_hdr::kMagic) == ext_hdr::kMagicValue) written = write_all(out.get(), head);
  written = written && write_all(out.get(), area);
  if (!close_written(std::move(out)) || !written) return code::kOutputWrite;
  return krv_file_append(files.tmp.c_str(), files.output);
}

// Checks shared by both signers before anything is written: an output path that is neither the
// input nor a key file named (the one that signs, and the package that --userkey overrides),
// and a temporary name that fits.
int prepare_files(const Bl3SigArgs& args, WorkFiles& files) {
  files.output = slot(args, slots::kOutput);
  if (!files.output || !*files.output) return code::kNoOutput;
  for (size_t in : {slots::kInput, slots::kKrvUserKey, slots::kUserKey}) {
    if (same_file(files.output, slot(args, in))) return code::kSameFile;
  }
  std::optional<std::string> tmp = derived_name("%s.%09d.tp", files.output, std::rand());
  if (!tmp) return code::kNameTooLong;
  files.tmp = *tmp;
  return 0;
}

}  // namespace

int krv_bl3_sig_file_v3(const Bl3SigArgs& args) {
  const char* input = slot(args, slots::kInput);
  // A FIFO or device is no stage: it would block the run or be read without end.
  if (!input || !file_exists(input) || special_file(input)) return 18570;
  // The output is created over and removed on failure: a device or FIFO there is left alone.
  if (special_file(slot(args, slots::kOutput))) return code::kOutputWrite;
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

  WorkFiles files;
  if (int rc = prepare_files(args, files); rc != 0) return rc;
  const char* compress = slot(args, slots::kCompress);
  if (compress && std::strncmp(compress, "lz4", 3) == 0) {
    std::optional<std::string> lz4 = derived_name("%s.lz4", files.tmp.c_str());
    if (!lz4) return code::kNameTooLong;
    files.lz4 = *lz4;
  }
  int rc = sign_v3(args, files, key_path, signing ? &rsa.ctx : nullptr, area);
  remove_work_files(files, rc);
  return rc;
}

int krv_bl3_sig_file(const Bl3SigArgs& args) {
  const char* input = slot(args, slots::kInput);
  if (!input || !file_exists(input) || special_file(input)) return 18330;
  if (special_file(slot(args, slots::kOutput))) return code::kOutputWrite;
  const char* key_path = signing_key_path(args);
  RsaCtx rsa;
  if (int rc = krv_pq_load_rsa_key_file(&rsa.ctx, key_path); rc != 0) return rc;
  std::array<uint8_t, stage_key_area::kSize> area;
  if (int rc = build_key_area(key_path, area); rc != 0) return rc;

  WorkFiles files;
  if (int rc = prepare_files(args, files); rc != 0) return rc;
  int rc = sign_v2(args, files, &rsa.ctx, area);
  remove_work_files(files, rc);
  return rc;
}

int krv_bl3_sig(int argc, char** argv) {
  if (argc <= 3) return 18484;
  Bl3SigArgs args = parse_options(
      argc, argv, {"input", "krvuserkey", "userkey", "output", "skipsector", "level", "type", "compress"});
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
  if (argc <= 3) return 18981;
  Bl3SigArgs args = parse_options(
      argc, argv, {"input", "krvuserkey", "userkey", "output", "skipsector", "level", "type"});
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
