#include "image/bl3_sig.h"


#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"
#include "fileio/secret.h"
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
  const uint64_t size = static_cast<uint64_t>(n);
  if (type && std::strcmp(type, "bl30") == 0) return static_cast<long long>(round_up(size, 512));
  return static_cast<long long>(round_up(size + img_hdr_v3::kSize, 512) - img_hdr_v3::kSize);
}

// The last 32 bytes of a file: the AES key of a key package, the tail of any other key file.
bool read_key_tail(const char* path, std::span<uint8_t, crypto::kAesKeySize> out) {
  if (!path) return false;
  FilePtr f = open_input(path);
  if (!f || std::fseek(f.get(), -static_cast<long>(out.size()), SEEK_END) != 0) return false;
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

// The input stage as the v3 signer reads it: where its body lies in an open file, and whether an
// ExtHdr leads it (whose head is kept for the Bl3xHdr and which the payload leaves out).
struct StageInput {
  FilePtr owned;  // the input file when the signer opened it
  FILE* file = nullptr;
  long long body = 0;  // bytes behind the ExtHdr
  bool ext = false;
  std::array<uint8_t, ext_hdr::kHeadSize> head{};
};

// Takes the stage made of `ext` (none, or a whole ExtHdr) and the `length` bytes from `offset`
// of `f`, and leaves f at the start of the body.
int take_stage(FILE* f, long long offset, long long length, std::span<const uint8_t> ext, StageInput& st) {
  st.file = f;
  const long long total = static_cast<long long>(ext.size()) + length;
  size_t got = std::min(ext.size(), st.head.size());
  std::copy_n(ext.begin(), got, st.head.begin());
  if (got < st.head.size()) {
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return code::kInputRead;
    got += std::fread(st.head.data() + got, 1, st.head.size() - got, f);
    if (got < st.head.size() && std::ferror(f)) return code::kInputRead;
  }
  st.ext = got >= 4 && load_le32(st.head, ext_hdr::kMagic) == ext_hdr::kMagicValue;
  const long long skip = st.ext ? static_cast<long long>(ext_hdr::kSize) : 0;
  if (total > INT_MAX) return code::kTooLarge;
  st.body = total > skip ? total - skip : 0;
  const long long from = offset + std::max(0LL, skip - static_cast<long long>(ext.size()));
  if (std::fseek(f, static_cast<long>(from), SEEK_SET) != 0) return code::kInputRead;
  return 0;
}

int open_stage(const char* input, StageInput& st) {
  std::optional<long long> in_size = file_size(input);
  st.owned = open_input(input);
  if (!st.owned || !in_size) return code::kInputRead;
  return take_stage(st.owned.get(), 0, *in_size, {}, st);
}

// The Bl3xHdr of a stage that came with an ExtHdr: its load values and its head.
std::array<uint8_t, bl3x_hdr::kSize> bl3x_header(std::span<const uint8_t, ext_hdr::kHeadSize> head) {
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
  return bl3x;
}

// Writes the payload behind the image header's place in the output and digests it on the way:
// the stage body (or its LZ4C container), then zeros up to the payload size. n receives the
// stage's size after compression.
int write_payload(const Bl3SigArgs& args, StageInput& st, OutputFile& out, krv::crypto::Sha256& sha,
                  long long& n) {
  const char* compress = slot(args, slots::kCompress);
  if (compress && std::strncmp(compress, "lz4", 3) == 0) {
    // No memory for the stage fails as the container's own buffers do.
    std::vector<uint8_t> raw;
    try {
      raw.resize(static_cast<size_t>(st.body));
    } catch (const std::bad_alloc&) {
      return code::kCompress;
    }
    if (std::fread(raw.data(), 1, raw.size(), st.file) != raw.size()) return code::kInputRead;
    std::vector<uint8_t> packed;
    if (krv_lz4c_pack(raw, std::strcmp(compress, "lz4-fix") == 0 ? Lz4cForm::kFixed : Lz4cForm::kNormal,
                      packed) != Lz4cResult::kOk)
      return code::kCompress;
    if (!sha.update(packed)) return code::kInputRead;
    if (!out.write(packed)) return file_code::kWriteFailed;
    n = static_cast<long long>(packed.size());
  } else {
    if (st.body > 0) {
      if (int rc = krv_file_copy_sha2(st.file, out.get(), static_cast<int>(st.body), sha); rc != 0) return rc;
    }
    n = st.body;
  }
  st.owned.reset();
  const long long p = payload_size(slot(args, slots::kType), n);
  if (static_cast<long long>(img_hdr_v3::kSize) + p + static_cast<long long>(bl3x_hdr::kSize + stage_key_area::kSize) >
      INT_MAX)
    return code::kTooLarge;
  // Either rounding adds less than one sector of zeros.
  static constexpr std::array<uint8_t, 512> kZeros{};
  const size_t fill = static_cast<size_t>(p - n);
  if (!sha.update(std::span(kZeros).first(fill))) return code::kInputRead;
  // A payload that does not reach the disk fails as a copy of the file services does.
  return out.write(kZeros.data(), fill) && std::fflush(out.get()) == 0 ? 0 : file_code::kWriteFailed;
}

// Steps of the v3 signer once the output is open; the caller commits. Output: [Bl3xHdr] key
// area, image header (zeros until the payload's digest is known), payload.
int sign_v3(const Bl3SigArgs& args, OutputFile& out, Bl3SigKey* key, StageInput& st) {
  const long hdr_at = static_cast<long>((st.ext ? bl3x_hdr::kSize : 0) + signed_stage_file::kImgHdr);
  if (st.ext && !out.write(bl3x_header(st.head))) return code::kOutputWrite;
  std::array<uint8_t, stage_key_area::kSize> plain_area;
  if (!key) unsigned_key_area(plain_area);
  static constexpr std::array<uint8_t, img_hdr_v3::kSize> kNoHdr{};
  if (!out.write(key ? std::span<const uint8_t>(key->area) : std::span<const uint8_t>(plain_area)) ||
      !out.write(kNoHdr))
    return code::kOutputWrite;

  krv::crypto::Sha256 sha;
  long long n = 0;
  if (int rc = write_payload(args, st, out, sha, n); rc != 0) return rc;
  const char* type = slot(args, slots::kType);
  const long long p = payload_size(type, n);

  SecretBuffer hdr_buf(img_hdr_v3::kSize);
  std::span<uint8_t> hdr = hdr_buf.span();
  store_text(hdr, img_hdr_v3::kMagic, "@KRV");
  store_le32(hdr, img_hdr_v3::kOne, 1);
  store_le64(hdr, img_hdr_v3::kPayloadSize, static_cast<uint64_t>(p));
  store_le64(hdr, img_hdr_v3::kHdrSize, img_hdr_v3::kSize);
  if (key) {
    // A key file whose tail cannot be read leaves the key field zero.
    if (key->tail.size() == crypto::kAesKeySize)
      std::memcpy(hdr.data() + img_hdr_v3::kKeyField, key->tail.data(), crypto::kAesKeySize);
    if (!type) return code::kNoType;
    const StageType* found = nullptr;
    for (const StageType& t : kStageTypes) {
      if (std::strcmp(t.name, type) == 0) found = &t;
    }
    if (!found) return code::kBadType;
    std::memcpy(hdr.data() + img_hdr_v3::kUuid, found->uuid.data(), found->uuid.size());
  }
  if (!sha.finish(hdr.data() + img_hdr_v3::kPayloadDigest)) return code::kDigest;

  uint8_t digest[crypto::kSha256Size];
  if (key) {
    mbedtls_rsa_context* ctx = key->key.use();
    const size_t k = krv::rsa_len(ctx);
    const size_t sig_at = img_hdr_v3::kSize - k;
    krv::crypto::sha256(std::span<const uint8_t>(hdr.data() + img_hdr_v3::kHashedFrom, sig_at - img_hdr_v3::kHashedFrom),
                        digest);
    if (int rc = rsa_pkcs1_sign_checked(ctx, digest, hdr.data() + sig_at); rc != 0) {
      if (rc == krv::kErrBadSignature) krv_print_bad_signing_key(key->key.path.c_str());
      return rc;
    }
  } else {
    krv::crypto::sha256(std::span<const uint8_t>(hdr.data() + img_hdr_v3::kHashedFrom,
                                                 img_hdr_v3::kUnsignedDigest - img_hdr_v3::kHashedFrom),
                        digest);
    std::memcpy(hdr.data() + img_hdr_v3::kUnsignedDigest, digest, sizeof digest);
  }
  if (std::fseek(out.get(), hdr_at, SEEK_SET) != 0 || !out.write(hdr)) return code::kOutputWrite;

  const char* aes = slot(args, slots::kAes);
  if (aes && std::strcmp(aes, "enable") == 0) {
    if (!key || key->tail.size() != crypto::kAesKeySize) return code::kAesKeyRead;
    SecretBuffer block(key_block::kSize);  // the key, then a zero IV
    std::memcpy(block.data() + key_block::kKey, key->tail.data(), crypto::kAesKeySize);
    if (std::fseek(out.get(), hdr_at, SEEK_SET) != 0) return code::kOutputWrite;
    const int aes_len = static_cast<int>(static_cast<long long>(img_hdr_v3::kSize) + p);
    if (int rc = krv_file_aes(out.get(), aes_len, block.data(), 1); rc != 0) return rc;
  }
  return 0;
}

// Steps of the v2 signer once the output is open; the caller commits. The control block is read,
// checked and wrapped in memory; the rest of the input is copied behind it.
int sign_v2(const Bl3SigArgs& args, OutputFile& out, Bl3SigKey& key) {
  const char* input = slot(args, slots::kInput);
  std::optional<long long> in_size = file_size(input);
  FilePtr in = open_input(input);
  if (!in || !in_size) return code::kInputRead;
  if (*in_size > INT_MAX) return code::kTooLarge;
  SecretBuffer block(ctrl_blk::kSize);
  // A short file leaves zeros, which the block check refuses.
  if (std::fread(block.data(), 1, block.size(), in.get()) < block.size() && std::ferror(in.get())) {
    return code::kInputRead;
  }
  if (int rc = krv_ctrl_blk_check(block); rc != 0) return rc;
  std::array<uint8_t, ext_hdr::kHeadSize> head;
  std::memcpy(head.data(), block.data() + ctrl_blk::kExtHead, head.size());
  if (int rc = krv_ctrl_blk_wrap(block, key.key.use()); rc != 0) {
    if (rc == krv::kErrBadSignature) krv_print_bad_signing_key(key.key.path.c_str());
    return rc;
  }

  bool written = true;
  if (load_le32(head, ext_hdr::kMagic) == ext_hdr::kMagicValue) written = out.write(head);
  written = written && out.write(key.area) && out.write(block.span());
  if (!written) return code::kOutputWrite;
  const long long rest = *in_size - static_cast<long long>(ctrl_blk::kSize);
  if (rest > 0) {
    if (int rc = krv_file_copy(in.get(), out.get(), static_cast<int>(rest)); rc != 0) return rc;
  }
  // A file that does not reach the disk fails as a copy of the file services does.
  return std::fflush(out.get()) == 0 ? 0 : file_code::kWriteFailed;
}

// Checks shared by both signers before anything is written: an output path that is neither the
// input nor a key file named (the one that signs, and the package that --userkey overrides),
// nor a directory, FIFO or device; then the output is opened. Its name leaves room for a work
// file name beside it ("%s.%09d.tp"), by which callers size the names they choose.
int open_output(const Bl3SigArgs& args, Secrecy secrecy, OutputFile& out) {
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
    // A folder that takes no file fails where the output is staged beside its path.
    case OutputStatus::kCannotCreate: return code::kTempWrite;
    default: return code::kOutputWrite;
  }
  return derived_name("%s.%09d.tp", output, 0) ? 0 : code::kNameTooLong;
}

}  // namespace

int krv_bl3_sig_key_load(const char* path, Bl3SigKey& key) {
  key.status = key.key.load(path);
  if (key.status == 0) key.status = build_key_area(path, key.area);
  if (key.status != 0) return key.status;
  key.tail = SecretBuffer(crypto::kAesKeySize);
  if (!read_key_tail(path, key.tail.span().first<crypto::kAesKeySize>())) key.tail.clear();
  return 0;
}

namespace {

// The frame of both signers: the input check, a key that did not load, the output, the signer's
// steps, the commit.
template <class Steps>
int run_signer(const Bl3SigArgs& args, int no_input, const Bl3SigKey* key, Secrecy secrecy, Steps&& steps) {
  if (!!krv::input_refused(slot(args, slots::kInput))) return no_input;
  if (key && key->status != 0) return key->status;
  OutputFile out;
  if (int rc = open_output(args, secrecy, out); rc != 0) return rc;
  if (int rc = steps(out); rc != 0) return rc;
  return out.commit() ? 0 : code::kOutputWrite;
}

// The v3 signer: the stage is taken from `span` when given, else from slot 0. The image header
// holds the key field, the AES key of a key package: a signed output is owner-only.
int sign_v3_file(const Bl3SigArgs& args, const Bl3StageSpan* span, Bl3SigKey* key) {
  const Secrecy secrecy = key ? Secrecy::kSecret : Secrecy::kPublic;
  return run_signer(args, code::kNoStage, key, secrecy, [&](OutputFile& out) {
    StageInput st;
    int rc = span ? take_stage(span->file, span->offset, span->length, span->ext, st)
                  : open_stage(slot(args, slots::kInput), st);
    return rc != 0 ? rc : sign_v3(args, out, key, st);
  });
}

// "bl3sig" and "bl3sig3" differ only in their options, their codes and the suffix of a derived
// output name when no key file exists; both run the v3 signer.
struct Command {
  std::span<const char* const> names;
  int few_args;
  int missing_input;
  const char* unsigned_suffix;
};
constexpr Command kBl3Sig{slots::kOptionNames, code::kFewArgs, code::kMissingInput, ".pkg"};
constexpr Command kBl3SigV3{slots::kOptionNamesV3, code::kFewArgsV3, code::kMissingInputV3, ".sig"};

int run_command(int argc, char** argv, const Command& c) {
  if (argument_count(argc, argv, c.names) <= 3) return c.few_args;
  Bl3SigArgs args = parse_options(argc, argv, c.names);
  args.resize(slots::kSlotCount, nullptr);
  const char* input = args[slots::kInput];
  if (!krv::input_present(input)) return c.missing_input;
  std::string output;
  if (!args[slots::kOutput]) {
    const char* krv_key = args[slots::kKrvUserKey];
    const char* user_key = args[slots::kUserKey];
    bool keyed = krv::input_present(krv_key) || krv::input_present(user_key);
    std::optional<std::string> name = derived_name("%s%s", input, keyed ? ".sig" : c.unsigned_suffix);
    if (!name) return code::kNameTooLong;
    output = *name;
    args[slots::kOutput] = output.c_str();
  }
  return krv_bl3_sig_file_v3(args);
}

}  // namespace

int krv_bl3_sig_file_v3(const Bl3SigArgs& args, Bl3SigKey* key) { return sign_v3_file(args, nullptr, key); }

int krv_bl3_sig_span_v3(const Bl3SigArgs& args, const Bl3StageSpan& stage, Bl3SigKey* key) {
  return sign_v3_file(args, &stage, key);
}

int krv_bl3_sig_file_v3(const Bl3SigArgs& args) {
  if (!!krv::input_refused(slot(args, slots::kInput))) return code::kNoStage;
  const char* key_path = signing_key_path(args);
  if (!krv::input_present(key_path)) return krv_bl3_sig_file_v3(args, nullptr);
  Bl3SigKey key;
  krv_bl3_sig_key_load(key_path, key);
  return krv_bl3_sig_file_v3(args, &key);
}

int krv_bl3_sig_file(const Bl3SigArgs& args, Bl3SigKey& key) {
  return run_signer(args, code::kNoCtrlBlkFile, &key, Secrecy::kPublic,
                    [&](OutputFile& out) { return sign_v2(args, out, key); });
}

int krv_bl3_sig_file(const Bl3SigArgs& args) {
  if (!!krv::input_refused(slot(args, slots::kInput))) return code::kNoCtrlBlkFile;
  Bl3SigKey key;
  krv_bl3_sig_key_load(signing_key_path(args), key);
  return krv_bl3_sig_file(args, key);
}

int krv_bl3_sig(int argc, char** argv) { return run_command(argc, argv, kBl3Sig); }

int krv_bl3_sig_v3(int argc, char** argv) { return run_command(argc, argv, kBl3SigV3); }
