#include "image/stage_enc.h"


#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fileio/crypto.h"
#include "fileio/bytes.h"
#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/file_types.h"
#include "fileio/file_util.h"
#include "fileio/random.h"
#include "keys/key_package.h"

using namespace krv;

namespace {

constexpr int kBl2Span = 0x10000;
constexpr int kChunkedLen = 0x10000;  // ignored by the chunked services
constexpr int kChunkStep = 0x800;

struct KeyBlock {
  uint8_t bytes[48] = {};  // AES-256 key, then a zero IV
  ~KeyBlock() { krv::wipe(bytes, sizeof bytes); }
};

// The failure codes of one worker, in the order of its checks.
struct Codes {
  int input;        // input absent or missing
  int key;          // key file absent or missing
  int key_open;     // key file cannot be opened
  int key_len;      // key file neither 32 nor 6976 bytes
  int output;       // output name too long for a derived name, or the input file itself
  const char* suffix;
};

constexpr Codes kBl2Enc{7223, 7228, 7237, 7248, 7250, "enc"};
constexpr Codes kBl2Dec{7314, 7319, 7327, 7338, 7340, "dec"};
constexpr Codes kBl3x{7391, 7396, 7405, 7416, 7418, "enc"};

// Checks the slots, reads the key (the key file's last 32 bytes) and writes the copy that the
// caller then encrypts in place. `out_path` receives the copy's path.
int prepare(const StageEncArgs& args, const Codes& c, KeyBlock& key, std::string& out_path) {
  const char* in_path = krv::slot(args, kEncInput);
  // A directory, device or FIFO is no stage or key file: it would be copied as nothing, without
  // end, or block the run.
  if (!in_path || !file_exists(in_path) || special_file(in_path)) return c.input;
  const char* key_path = krv::slot(args, kEncKey);
  if (!key_path || !file_exists(key_path) || special_file(key_path)) return c.key;
  switch (read_aes_key_file(key_path, key.bytes)) {
    case AesKeyRead::kOk: break;
    case AesKeyRead::kCannotOpen: return c.key_open;
    case AesKeyRead::kBadSize: return c.key_len;
  }
  if (const char* o = krv::slot(args, kEncOutput)) {
    out_path = o;
  } else {
    std::optional<std::string> name = derived_name("%s.%s", in_path, c.suffix);
    if (!name) return c.output;
    out_path = *name;
  }
  // The copy truncates its destination first, which would empty the input, or lose the key file
  // (a key package with its RSA key) whose key then encrypts the copy.
  // Nor can the copy go to a device or FIFO: it is encrypted in place, and removed when that fails.
  if (krv::same_file(in_path, out_path.c_str()) || krv::same_file(key_path, out_path.c_str()) ||
      special_file(out_path.c_str())) {
    return c.output;
  }
  int rc = krv_file_duplicate(in_path, out_path.c_str(), nullptr);
  // A copy cut short by a full disk would leave part of the plain stage under the encrypted
  // file's name.
  if (rc == file_code::kWriteFailed) std::remove(out_path.c_str());
  return rc;
}

// The copy is written before it is encrypted in place: when the encryption fails, the copy is
// removed rather than left with the plain stage under the encrypted file's name.
int discard_on_failure(int rc, FilePtr& f, const std::string& out_path) {
  if (rc != 0) {
    f.reset();
    std::remove(out_path.c_str());
  }
  return rc;
}

int bl2_crypt(const StageEncArgs& args, const Codes& c, uint8_t encrypt) {
  KeyBlock key;
  std::string out_path;
  int rc = prepare(args, c, key, out_path);
  if (rc != 0) return rc;
  FilePtr f = open_file(out_path.c_str(), "rb+");
  rc = krv_file_aes(f.get(), kBl2Span, key.bytes, encrypt);
  return discard_on_failure(rc, f, out_path);
}

// Prints a 32-byte value as eight lines, each little-endian word most significant byte first.
void print_words(FILE* f, const uint8_t* p, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    std::fprintf(f, "%02x%02x%02x%02x\n", p[4 * i + 3], p[4 * i + 2], p[4 * i + 1], p[4 * i]);
  }
}

// Root-key digest of the signed BL2 image `bl2` (65536 bytes, keymax package at its head);
// false when the root key matrix is not where its block says or is malformed.
bool root_key_digest(std::span<const uint8_t> bl2, uint8_t digest[32]) {
  constexpr size_t kBlock = 0x10;          // the package's signed block
  constexpr size_t kPayloadOff = 0x34;     // u32 payload offset within the block
  constexpr size_t kEntries = 16, kEntrySize = 48, kCount = 4;
  uint32_t payload = load_le32(bl2, kBlock + kPayloadOff);
  size_t kmx = kBlock + payload;
  if (payload > bl2.size() || !in_bounds(kmx, kEntries + kCount * kEntrySize, bl2.size())) return false;
  uint32_t total = load_le32(bl2, kmx + 0x08);
  if (!text_at(bl2, kmx, "@KMX") || bl2[kmx + 0x04] != 1 || load_le16(bl2, kmx + 0x06) != 16 || total <= 16 ||
      total > 0x4000 || bl2[kmx + 0x0C] != kCount || bl2[kmx + 0x0D] != kEntrySize) {
    return false;
  }
  uint8_t hashes[kCount * 32];
  for (size_t i = 0; i < kCount; ++i) {
    size_t e = kmx + kEntries + i * kEntrySize;
    uint8_t type = bl2[e + 0x09];
    if (type >= 5 && type <= 8) {
      std::memcpy(hashes + 32 * i, bl2.data() + e + 0x10, 32);
      continue;
    }
    size_t off = kBlock + load_le16(bl2, e + 0x18);
    size_t len = load_le16(bl2, e + 0x1A);
    if (!in_bounds(off, len, bl2.size())) return false;
    krv::crypto::sha256(std::span<const uint8_t>(bl2.data() + off, len), hashes + 32 * i);
  }
  krv::crypto::sha256(std::span<const uint8_t>(hashes, sizeof hashes), digest);
  return true;
}

// The eFuse image as 128 text lines: its marker word, the root-key digest at 0x30 and the key
// at 0x50. The file holds the key and is created owner-only.
bool write_pxp_efuse(const std::string& path, const uint8_t digest[32], const uint8_t key[32]) {
  uint8_t image[512] = {};
  store_le32(image, 0x04, 0x38070000);
  std::memcpy(image + 0x30, digest, 32);
  std::memcpy(image + 0x50, key, 32);
  FilePtr f = open_secret_file(path.c_str());
  if (!f) return false;
  print_words(f.get(), image, sizeof image / 4);
  krv::wipe(image, sizeof image);
  return std::fclose(f.release()) == 0;
}

bool aes_cbc(const uint8_t key[32], krv::crypto::AesCbc::Dir dir, std::vector<uint8_t>& buf) {
  static const uint8_t kZeroIv[krv::crypto::kAesIvSize] = {};
  return krv::crypto::aes_cbc(std::span<const uint8_t>(key, 32), kZeroIv, dir, buf);
}

int do_aes_enc(int argc, char** argv) {
  if (argc < 3 || !argv || !argv[2]) return -1;
  const char* in_path = argv[2];
  FilePtr in = open_file(in_path, "rb");
  if (!in) return -1;
  // The buffer's first 16 bytes are replaced by random bytes: an empty input has nothing to
  // encrypt and is refused before any file is written.
  if (std::fseek(in.get(), 0, SEEK_END) != 0) return -1;
  long size = std::ftell(in.get());
  if (size < 1 || std::fseek(in.get(), 0, SEEK_SET) != 0) return -1;

  bool key_given = argc >= 4 && argv[3];
  std::string key_path;
  if (key_given) {
    key_path = argv[3];
  } else {
    std::optional<std::string> name = derived_name("%s.key", in_path);
    std::optional<std::string> text = derived_name("%s.key.pxp", in_path);
    if (!name || !text) return -1;
    uint8_t fresh[32];
    if (!os_random(fresh, sizeof fresh)) return -1;
    bool ok = false;
    if (FilePtr kf = open_secret_file(name->c_str())) {
      ok = std::fwrite(fresh, 1, sizeof fresh, kf.get()) == sizeof fresh && std::fclose(kf.release()) == 0;
    }
    if (ok) {
      ok = false;
      if (FilePtr tf = open_secret_file(text->c_str())) {
        std::fputs("AES key for PXP : \n", tf.get());
        print_words(tf.get(), fresh, 8);
        std::fputs("\n", tf.get());
        ok = std::fclose(tf.release()) == 0;
      }
    }
    krv::wipe(fresh, sizeof fresh);
    if (!ok) return -1;
    key_path = *name;
  }
  FilePtr kf = open_file(key_path.c_str(), "rb");
  if (!kf) return -1;

  std::string out_path;
  if (argc >= 5 && argv[4]) {
    out_path = argv[4];
  } else {
    std::optional<std::string> name = derived_name("%s.%s", in_path, "aes");
    if (!name) return -1;
    out_path = *name;
  }
  FilePtr out = open_file(out_path.c_str(), "wb");
  if (!out) return -1;

  std::vector<uint8_t> buf;
  try {
    buf.assign((static_cast<size_t>(size) + 15) / 16 * 16, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (std::fread(buf.data(), 1, static_cast<size_t>(size), in.get()) != static_cast<size_t>(size)) return -1;
  KeyBlock key;
  if (std::fread(key.bytes, 1, 32, kf.get()) != 32) return -1;
  if (!os_random(buf.data(), 16)) return -1;
  uint8_t digest[32];
  krv::crypto::sha256(buf, digest);

  if (key_given && size == 65536) {
    uint8_t root[32];
    if (root_key_digest(buf, root)) {
      std::optional<std::string> efuse = derived_name("%s.pxp.efuse", out_path.c_str());
      if (!efuse || !write_pxp_efuse(*efuse, root, key.bytes)) return -1;
    }
  }

  if (!aes_cbc(key.bytes, krv::crypto::AesCbc::Dir::kEncrypt, buf)) {
    std::printf("krv log : AES fail!");
    return -1;
  }
  if (std::fwrite(buf.data(), 1, buf.size(), out.get()) != buf.size() || std::fclose(out.release()) != 0) return -1;

  uint8_t check[32];
  if (!aes_cbc(key.bytes, krv::crypto::AesCbc::Dir::kDecrypt, buf)) return -1;
  krv::crypto::sha256(buf, check);
  krv::wipe(buf.data(), buf.size());
  return std::memcmp(check, digest, sizeof digest) == 0 ? 0 : -1;
}

}  // namespace

int krv_bl2_enc_file(const StageEncArgs& args) { return bl2_crypt(args, kBl2Enc, 1); }

int krv_bl2_dec_file(const StageEncArgs& args) { return bl2_crypt(args, kBl2Dec, 0); }

int krv_bl30_bl40_enc_file(const StageEncArgs& args, int type) {
  KeyBlock key;
  std::string out_path;
  int rc = prepare(args, kBl3x, key, out_path);
  if (rc != 0) return rc;
  FilePtr f = open_file(out_path.c_str(), "rb+");
  if (f) std::fseek(f.get(), 0, SEEK_SET);
  rc = type == 0x40 ? krv_file_aes_u7(f.get(), kChunkedLen, key.bytes, 1, kChunkStep)
                    : krv_file_aes_u6(f.get(), kChunkedLen, key.bytes, 1, kChunkStep);
  return discard_on_failure(rc, f, out_path);
}

namespace {
StageEncArgs stage_options(int argc, char** argv) {
  StageEncArgs args = parse_options(argc, argv, {"input", "aeskey", "output", "level"});
  args.push_back(nullptr);  // the compression slot, read by no worker here
  return args;
}
}  // namespace

int krv_bl2_enc(int argc, char** argv) { return krv_bl2_enc_file(stage_options(argc, argv)); }
int krv_bl30_enc(int argc, char** argv) { return krv_bl30_bl40_enc_file(stage_options(argc, argv), 0x30); }
int krv_bl40_enc(int argc, char** argv) { return krv_bl30_bl40_enc_file(stage_options(argc, argv), 0x40); }
int krv_bl2_dec(int argc, char** argv) { return krv_bl2_dec_file(stage_options(argc, argv)); }

int krv_pxp_proc(int argc, char** argv) {
  parse_options(argc, argv, {"input"});
  return 16543;
}

int krv_do_aes_enc(int argc, char** argv) { return do_aes_enc(argc, argv); }
