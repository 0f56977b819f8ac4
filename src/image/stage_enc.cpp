#include "image/stage_enc.h"


#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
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
#include "fileio/random.h"
#include "fileio/secret.h"
#include "keys/key_matrix.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/keymax_pkg.h"
#include "keys/signed_blk.h"

using namespace krv;

namespace {

constexpr int kBl2Span = 0x10000;
constexpr int kChunkedLen = 0x10000;  // ignored by the chunked services
constexpr int kChunkStep = 0x800;

// One worker: its codes and the suffix of its derived output name.
struct Worker {
  const stage_enc_code::WorkerCodes& codes;
  const char* suffix;
};
constexpr Worker kBl2Enc{stage_enc_code::kBl2Enc, "enc"};
constexpr Worker kBl2Dec{stage_enc_code::kBl2Dec, "dec"};
constexpr Worker kBl3x{stage_enc_code::kBl3x, "enc"};

// Checks the slots, reads the key (the key file's last 32 bytes) and opens the output as a copy
// of the stage, which the caller encrypts in place and commits: a failure leaves the output path
// as it was, never with the plain stage under the encrypted file's name.
int prepare(const StageEncArgs& args, const Worker& w, SecretBuffer& key, OutputFile& out) {
  const stage_enc_code::WorkerCodes& c = w.codes;
  const char* in_path = krv::slot(args, kEncInput);
  // A directory, device or FIFO is no stage or key file: it would be copied as nothing, without
  // end, or block the run.
  if (krv::input_refused(in_path)) return c.no_input;
  const char* key_path = krv::slot(args, kEncKey);
  if (krv::input_refused(key_path)) return c.no_key;
  switch (read_aes_key_file(key_path, key.data())) {
    case AesKeyRead::kOk: break;
    case AesKeyRead::kCannotOpen: return c.key_open;
    case AesKeyRead::kBadSize: return c.key_size;
  }
  std::string out_path;
  if (const char* o = krv::slot(args, kEncOutput)) {
    out_path = o;
  } else {
    std::optional<std::string> name = derived_name("%s.%s", in_path, w.suffix);
    if (!name) {
      std::printf("krv log : error! output name [%s.%s] is too long\n", in_path, w.suffix);
      return c.output;
    }
    out_path = *name;
  }
  // The file services count in signed 32-bit sizes; their code for a larger file reads as a
  // missing one.
  if (file_size(in_path).value_or(0) > INT_MAX) {
    std::printf("krv log : error! [%s] is larger than 2 GiB\n", in_path);
    return stage_enc_code::kTooLarge;
  }
  // The output may be neither the stage nor the key file (a key package with its RSA key), nor
  // a device or FIFO: it is a copy encrypted in place.
  switch (out.open(out_path.c_str(), Secrecy::kPublic, {in_path, key_path})) {
    case OutputStatus::kOk: break;
    case OutputStatus::kCannotCreate: return stage_enc_code::kCopyOpen;
    case OutputStatus::kIsInput:
      std::printf("krv log : error! output [%s] is the %s\n", out_path.c_str(),
                  krv::same_file(in_path, out_path.c_str()) ? "input" : "key file");
      return c.output;
    default:
      std::printf("krv log : error! output [%s] is not a regular file\n", out_path.c_str());
      return c.output;
  }
  if (!out.close_staging()) return file_code::kWriteFailed;
  if (int rc = krv_file_duplicate(in_path, out.staging_path().c_str(), nullptr)) return rc;
  return out.reopen() ? 0 : stage_enc_code::kCopyOpen;
}

int finish_output(int rc, OutputFile& out) {
  if (rc != 0) return rc;
  return out.commit() ? 0 : file_code::kWriteFailed;
}

int bl2_crypt(const StageEncArgs& args, const Worker& w, uint8_t encrypt) {
  SecretBuffer key(key_block::kSize);
  OutputFile out;
  int rc = prepare(args, w, key, out);
  if (rc != 0) return rc;
  return finish_output(krv_file_aes(out.get(), kBl2Span, key.data(), encrypt), out);
}

// Prints a 32-byte value as eight lines, each little-endian word most significant byte first.
void print_words(FILE* f, const uint8_t* p, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    std::fprintf(f, "%02x%02x%02x%02x\n", p[4 * i + 3], p[4 * i + 2], p[4 * i + 1], p[4 * i]);
  }
}

// Root-key digest of the signed BL2 image `bl2` (65536 bytes, keymax package at its head);
// false when the root key matrix is not where its block says or is malformed.
bool root_key_digest(std::span<const uint8_t> bl2, uint8_t digest[crypto::kSha256Size]) {
  constexpr size_t kBlock = keymax_pkg::kBlock;
  constexpr size_t kCount = key_max::kEntryCount;
  constexpr size_t kHash = key_hdr::kHashSize;
  uint32_t payload = load_le32(bl2, kBlock + blk_hdr::kPayloadOffset);
  size_t kmx = kBlock + payload;
  if (payload > bl2.size() || !in_bounds(kmx, key_max::kSize, bl2.size())) return false;
  uint32_t total = load_le32(bl2, kmx + key_max_hdr::kTotal);
  if (!text_at(bl2, kmx, key_max_hdr::kMagicText) || bl2[kmx + key_max_hdr::kVersion] != key_max_hdr::kVersionValue ||
      load_le16(bl2, kmx + key_max_hdr::kHdrSize) != key_max_hdr::kSize || total <= key_max_hdr::kSize ||
      total > key_max_hdr::kMaxTotal || bl2[kmx + key_max_hdr::kCount] != kCount ||
      bl2[kmx + key_max_hdr::kEntrySize] != key_max::kEntrySize) {
    return false;
  }
  uint8_t hashes[kCount * kHash];
  for (size_t i = 0; i < kCount; ++i) {
    size_t e = kmx + key_max::entry(i);
    uint8_t type = bl2[e + key_hdr::kType];
    if (type >= key_hdr::kFirstHashType && type <= key_hdr::kLastHashType) {
      std::memcpy(hashes + kHash * i, bl2.data() + e + key_hdr::kHash, kHash);
      continue;
    }
    size_t off = kBlock + load_le16(bl2, e + key_hdr::kDataOffset);
    size_t len = load_le16(bl2, e + key_hdr::kDataLength);
    if (!in_bounds(off, len, bl2.size())) return false;
    krv::crypto::sha256(std::span<const uint8_t>(bl2.data() + off, len), hashes + kHash * i);
  }
  krv::crypto::sha256(std::span<const uint8_t>(hashes, sizeof hashes), digest);
  return true;
}

// The eFuse image as 128 text lines: its marker word, the root-key digest at 0x30 and the key
// at 0x50. The file holds the key and is created owner-only.
bool write_pxp_efuse(OutputFile& out, const std::string& path,
                     const uint8_t digest[crypto::kSha256Size], const uint8_t key[crypto::kAesKeySize]) {
  SecretBuffer image(512);
  store_le32(image.span(), 0x04, 0x38070000);
  std::memcpy(image.data() + 0x30, digest, crypto::kSha256Size);
  std::memcpy(image.data() + 0x50, key, crypto::kAesKeySize);
  if (out.open(path.c_str(), Secrecy::kSecret) != OutputStatus::kOk) return false;
  print_words(out.get(), image.data(), image.size() / 4);
  return true;
}

bool aes_cbc(const uint8_t key[crypto::kAesKeySize], krv::crypto::AesCbc::Dir dir, std::vector<uint8_t>& buf) {
  static const uint8_t kZeroIv[krv::crypto::kAesIvSize] = {};
  return krv::crypto::aes_cbc(std::span<const uint8_t>(key, crypto::kAesKeySize), kZeroIv, dir, buf);
}

// Every file of the run (the fresh key and its text, the eFuse image, the encrypted output) is
// committed only when the whole run succeeded.
int do_aes_enc(int argc, char** argv) {
  if (argc < 3 || !argv || !argv[2]) return -1;
  const char* in_path = argv[2];
  FilePtr in = open_input(in_path);
  if (!in) return -1;
  // The buffer's first 16 bytes are replaced by random bytes: an empty input has nothing to
  // encrypt and is refused before any file is written.
  if (std::fseek(in.get(), 0, SEEK_END) != 0) return -1;
  long size = std::ftell(in.get());
  if (size < 1 || std::fseek(in.get(), 0, SEEK_SET) != 0) return -1;

  SecretBuffer key(key_block::kSize);
  bool key_given = argc >= 4 && argv[3];
  OutputFile key_file, key_text;
  if (key_given) {
    FilePtr kf = open_input(argv[3]);
    if (!kf || std::fread(key.data(), 1, crypto::kAesKeySize, kf.get()) != crypto::kAesKeySize) return -1;
  } else {
    std::optional<std::string> name = derived_name("%s.key", in_path);
    std::optional<std::string> text = derived_name("%s.key.pxp", in_path);
    if (!name || !text || !os_random(key.data(), crypto::kAesKeySize)) return -1;
    if (key_file.open(name->c_str(), Secrecy::kSecret, {in_path}) != OutputStatus::kOk ||
        key_text.open(text->c_str(), Secrecy::kSecret, {in_path, name->c_str()}) != OutputStatus::kOk) {
      return -1;
    }
    key_file.write(key.data(), crypto::kAesKeySize);
    std::fputs("AES key for PXP : \n", key_text.get());
    print_words(key_text.get(), key.data(), crypto::kAesKeySize / 4);
    std::fputs("\n", key_text.get());
  }

  std::string out_path;
  if (argc >= 5 && argv[4]) {
    out_path = argv[4];
  } else {
    std::optional<std::string> name = derived_name("%s.%s", in_path, "aes");
    if (!name) return -1;
    out_path = *name;
  }
  OutputFile out;
  if (out.open(out_path.c_str(), Secrecy::kPublic, {in_path, key_given ? argv[3] : nullptr}) !=
      OutputStatus::kOk) {
    return -1;
  }

  std::vector<uint8_t> cipher;
  try {
    cipher.assign(round16(static_cast<size_t>(size)), 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (std::fread(cipher.data(), 1, static_cast<size_t>(size), in.get()) != static_cast<size_t>(size)) return -1;
  if (!os_random(cipher.data(), 16)) return -1;
  uint8_t digest[crypto::kSha256Size];
  krv::crypto::sha256(cipher, digest);

  OutputFile efuse_file;
  if (key_given && size == 65536) {
    uint8_t root[crypto::kSha256Size];
    if (root_key_digest(cipher, root)) {
      std::optional<std::string> efuse = derived_name("%s.pxp.efuse", out_path.c_str());
      if (!efuse || !write_pxp_efuse(efuse_file, *efuse, root, key.data())) return -1;
    }
  }

  if (!aes_cbc(key.data(), krv::crypto::AesCbc::Dir::kEncrypt, cipher)) {
    std::printf("krv log : AES fail!");
    return -1;
  }
  out.write(cipher);

  uint8_t check[crypto::kSha256Size];
  if (!aes_cbc(key.data(), krv::crypto::AesCbc::Dir::kDecrypt, cipher)) return -1;
  krv::crypto::sha256(cipher, check);
  krv::wipe(cipher.data(), cipher.size());
  if (std::memcmp(check, digest, sizeof digest) != 0) return -1;
  for (OutputFile* f : {&key_file, &key_text, &efuse_file, &out}) {
    if (f->is_open() && !f->close_staging()) return -1;
  }
  for (OutputFile* f : {&key_file, &key_text, &efuse_file, &out}) {
    if (!f->staging_path().empty() && !f->commit()) return -1;
  }
  return 0;
}

}  // namespace

int krv_bl2_enc_file(const StageEncArgs& args) { return bl2_crypt(args, kBl2Enc, 1); }

int krv_bl2_dec_file(const StageEncArgs& args) { return bl2_crypt(args, kBl2Dec, 0); }

int krv_bl30_bl40_enc_file(const StageEncArgs& args, int type) {
  SecretBuffer key(key_block::kSize);
  OutputFile out;
  int rc = prepare(args, kBl3x, key, out);
  if (rc != 0) return rc;
  rc = type == 0x40 ? krv_file_aes_u7(out.get(), kChunkedLen, key.data(), 1, kChunkStep)
                    : krv_file_aes_u6(out.get(), kChunkedLen, key.data(), 1, kChunkStep);
  return finish_output(rc, out);
}

namespace {
StageEncArgs stage_options(int argc, char** argv) {
  StageEncArgs args = parse_options(argc, argv, stage_enc_args::kOptionNames);
  args.push_back(nullptr);  // the compression slot, read by no worker here
  return args;
}
}  // namespace

int krv_bl2_enc(int argc, char** argv) { return krv_bl2_enc_file(stage_options(argc, argv)); }
int krv_bl30_enc(int argc, char** argv) { return krv_bl30_bl40_enc_file(stage_options(argc, argv), 0x30); }
int krv_bl40_enc(int argc, char** argv) { return krv_bl30_bl40_enc_file(stage_options(argc, argv), 0x40); }
int krv_bl2_dec(int argc, char** argv) { return krv_bl2_dec_file(stage_options(argc, argv)); }

int krv_pxp_proc(int argc, char** argv) {
  parse_options(argc, argv, pxp_proc_args::kOptionNames);
  return stage_enc_code::kPxpProc;
}

int krv_do_aes_enc(int argc, char** argv) { return do_aes_enc(argc, argv); }
