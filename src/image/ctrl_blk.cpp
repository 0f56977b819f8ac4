#include "image/ctrl_blk.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/derived_name.h"
#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "fileio/secret.h"
#include "image/lz4_container.h"
#include "keys/key_package.h"

using namespace krv;

namespace {

// Replaces the copied stage in the staging file `out_path` by its container, made under the
// temporary name "<output>.lz4" (created exclusively, never over a file that stands there). Every
// failure here has its own code, so a stage never goes on uncompressed or empty.
int compress_output(const std::string& out_path, const std::string& output, int& len) {
  std::optional<std::string> lz4_path = derived_name("%s.lz4", output.c_str());
  if (!lz4_path) return bl3_enc_code::kLz4Name;
  std::vector<uint8_t> container;
  {
    std::vector<uint8_t> data;
    try {
      data.resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      return bl3_enc_code::kLz4Memory;
    }
    FilePtr f = open_input(out_path.c_str());
    if (!f) return bl3_enc_code::kLz4Read;
    if (std::fread(data.data(), 1, data.size(), f.get()) != data.size()) return bl3_enc_code::kLz4Read;
    switch (krv_lz4c_pack(data, Lz4cForm::kNormal, container)) {
      case Lz4cResult::kOk: break;
      case Lz4cResult::kNoMemory: return bl3_enc_code::kLz4Memory;
      case Lz4cResult::kTooLarge:
      case Lz4cResult::kDidNotFit: return bl3_enc_code::kLz4Fit;
    }
  }
  TempFile z;
  if (!z.create(*lz4_path, Secrecy::kSecret) || !z.write(container) || !z.close()) return bl3_enc_code::kLz4Name;
  int rc = krv_file_duplicate(z.c_str(), out_path.c_str(), nullptr);
  if (rc != 0) return rc;
  len = static_cast<int>(container.size());
  return 0;
}

// Fills the opened output: the stage copied from skip on, compressed when asked, padded to whole
// blocks, encrypted, the block in front and the payload's first 512 bytes at the end.
int bl3_enc_body(const char* in_path, OutputFile& out, int skip, bool compress,
                 const uint8_t* ext_head, SecretBuffer& key) {
  int len = 0;
  {
    FilePtr in = open_input(in_path);
    if (!in) return bl3_enc_code::kInputRead;
    std::optional<long long> size = file_size(in_path);
    if (!size || *size > INT_MAX - 2 * static_cast<long long>(ctrl_blk::kSize)) return bl3_enc_code::kInputRead;
    len = static_cast<int>(*size) - skip;
    if (len > 0 && std::fseek(in.get(), skip, SEEK_SET) != 0) return bl3_enc_code::kInputRead;
    int rc = krv_file_copy(in.get(), out.get(), len);
    if (rc != 0) return rc;
  }
  if (!out.close_staging()) return file_code::kWriteFailed;
  const std::string& staging = out.staging_path();
  if (compress) {
    int rc = compress_output(staging, out.path(), len);
    if (rc != 0) return rc;
  }
  if (len % static_cast<int>(ctrl_blk::kSize) != 0) {
    len += static_cast<int>(ctrl_blk::kSize) - len % static_cast<int>(ctrl_blk::kSize);
    if (krv_file_boom(staging.c_str(), len, 0) != 0) return bl3_enc_code::kPad;
  }
  if (!out.reopen()) return bl3_enc_code::kOutputWrite;
  FILE* f = out.get();

  SecretBuffer block(ctrl_blk::kSize);
  std::span<uint8_t> b = block.span();
  krv_ctrl_blk_init(b, static_cast<uint32_t>(len));
  if (skip != 0) std::memcpy(b.data() + ctrl_blk::kExtHead, ext_head, ext_hdr::kHeadSize);
  std::memcpy(b.data() + ctrl_blk::kAesKey, key.data(), key_block::kSize);

  int rc = krv_file_aes(f, len, key.data(), 1);
  if (rc != 0) return rc;
  krv_set_blk_time_stamp(0, b);
  if (std::fseek(f, 0, SEEK_SET) != 0) return bl3_enc_code::kOutputWrite;
  rc = krv_file_sha2(f, b.data() + ctrl_blk::kDigest, len);
  if (rc != 0) return rc;

  // The payload's first 512 bytes move to the end, the block takes their place.
  uint8_t first[ctrl_blk::kSize];
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(first, 1, sizeof first, f) != sizeof first ||
      std::fseek(f, 0, SEEK_SET) != 0 || !out.write(block.span()) ||
      std::fseek(f, 0, SEEK_END) != 0 || !out.write(first, sizeof first)) {
    return bl3_enc_code::kOutputWrite;
  }
  // The appended bytes are still buffered: a failing close loses them.
  return out.commit() ? 0 : bl3_enc_code::kOutputWrite;
}

}  // namespace

int krv_ctrl_blk_check(std::span<const uint8_t> block) {
  using namespace ctrl_blk;
  using namespace ctrl_blk_code;
  if (block.size() < kSize) return kShort;
  if (!text_at(block, kMagic, "KRVC") || !text_at(block, kMagicCopy, "KRVC") || load_le16(block, kVersion) > 1) {
    return kBadMagic;
  }
  if (load_le16(block, kBlkSize) != kBlkSizeValue || load_le16(block, kBlkSizeCopy) != kBlkSizeValue) return kBadBlkSize;
  if (load_le32(block, kHdrSize) != kHdrSizeValue) return kBadHdrSize;
  return 0;
}

void krv_ctrl_blk_init(std::span<uint8_t> b, uint32_t len) {
  store_le16(b, ctrl_blk::kBlkSize, ctrl_blk::kBlkSizeValue);
  store_le16(b, ctrl_blk::kBlkSizeCopy, ctrl_blk::kBlkSizeValue);
  store_le16(b, ctrl_blk::kEncrypted, 1);
  store_le16(b, ctrl_blk::kVersion, 1);
  store_text(b, ctrl_blk::kMagic, "KRVC");
  store_text(b, ctrl_blk::kMagicCopy, "KRVC");
  store_le32(b, ctrl_blk::kPayloadLen, len);
  store_le32(b, ctrl_blk::kHashedLen, len);
  store_le32(b, ctrl_blk::kEncryptedLen, len);
  store_le32(b, ctrl_blk::kHdrSize, ctrl_blk::kHdrSizeValue);
}

int krv_set_blk_time_stamp(int kind, std::span<uint8_t> block) {
  if (block.size() < ctrl_blk::kSize || (kind != 0 && kind != 1)) return ctrl_blk_code::kBadStamp;
  size_t at = kind == 0 ? ctrl_blk::kAesStamp : ctrl_blk::kSigStamp;
  time_t now = std::time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  // Wide enough for any int fields; a normal date gives the 26-character stamp.
  char text[128] = {};
  std::snprintf(text, sizeof text, "%s%04d/%02d/%02d %02d:%02d:%02d", kind == 0 ? "AES-CBC" : "RSA-SIG",
                lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::memset(block.data() + at, 0, ctrl_blk::kStampSize);
  std::memcpy(block.data() + at, text, std::min(std::strlen(text), ctrl_blk::kStampSize - 1));
  return 0;
}

int krv_bl3_enc_file(const StageEncArgs& args) {
  const char* in_path = krv::slot(args, kEncInput);
  uint8_t head[ctrl_blk::kSize] = {};
  {
    // A directory, device or FIFO is no stage: it would block the run or be read without end. The
    // open refuses them; the check then tells a stage that cannot be read from no stage at all.
    FilePtr in = open_input(in_path);
    if (!in) {
      return check_input(in_path) == InputStatus::kCannotOpen ? bl3_enc_code::kInputOpen : bl3_enc_code::kNoInput;
    }
    size_t got = std::fread(head, 1, sizeof head, in.get());
    (void)got;  // a shorter input leaves the rest zero
  }
  // An input that already is a control-block file is left as it is.
  if (krv_ctrl_blk_check(head) == 0) return 0;
  int skip = load_le32(head, ext_hdr::kMagic) == ext_hdr::kMagicValue ? static_cast<int>(ext_hdr::kSize) : 0;

  SecretBuffer key(key_block::kSize);
  if (!os_random(key.data(), key_block::kSize)) return bl3_enc_code::kRandom;

  const char* key_path = krv::slot(args, kEncKey);
  // A key file that is not there leaves the drawn key; one that is no regular file is refused.
  const InputStatus key_status = check_input(key_path);
  if (key_status == InputStatus::kSpecial) return bl3_enc_code::kKeyOpen;
  if (key_status == InputStatus::kOk || key_status == InputStatus::kCannotOpen) {
    switch (read_aes_key_file(key_path, key.data())) {
      case AesKeyRead::kOk: break;
      case AesKeyRead::kCannotOpen: return bl3_enc_code::kKeyOpen;
      case AesKeyRead::kBadSize: return bl3_enc_code::kKeySize;
    }
  }

  std::string out_path;
  if (const char* o = krv::slot(args, kEncOutput)) {
    out_path = o;
  } else {
    std::optional<std::string> name = derived_name("%s.enc", in_path);
    if (!name) return bl3_enc_code::kOutputOpen;
    out_path = *name;
  }
  // Until a signer wraps it, the block holds the AES key in the clear: owner-only. The output is
  // neither the input nor the key file (a key package with its RSA key), nor a device or FIFO.
  OutputFile out;
  switch (out.open(out_path.c_str(), Secrecy::kSecret, {in_path, key_path})) {
    case OutputStatus::kOk: break;
    case OutputStatus::kIsInput:
      std::printf("krv log : error! output [%s] is the %s\n", out_path.c_str(),
                  krv::same_file(in_path, out_path.c_str()) ? "input" : "key file");
      return bl3_enc_code::kSameFile;
    default: return bl3_enc_code::kOutputOpen;
  }

  const char* mode = krv::slot(args, kEncCompress);
  bool compress = mode && std::strcmp(mode, "lz4") == 0;
  // A compression temporary whose name does not fit is refused before anything is written.
  if (compress && !derived_name("%s.lz4", out_path.c_str())) return bl3_enc_code::kLz4Name;
  return bl3_enc_body(in_path, out, skip, compress, head, key);
}

int krv_dec_bl3_file(const StageEncArgs& args) {
  const char* in_path = krv::slot(args, 0);
  if (!krv::input_present(in_path)) return bl3_dec_code::kNoInput;
  std::optional<long long> size = file_size(in_path);
  if (!size || *size % static_cast<long long>(ctrl_blk::kSize) != 0) return bl3_dec_code::kBadSize;
  if (*size > INT_MAX) return bl3_dec_code::kBadSize;

  std::string out_path;
  if (const char* o = krv::slot(args, 1)) {
    out_path = o;
  } else {
    std::optional<std::string> name = derived_name("%s.dec", in_path);
    if (!name) return bl3_dec_code::kOutput;
    out_path = *name;
  }
  // The decrypted payload can be secret material (an unwrapped eFuse pattern holds its AES key).
  OutputFile out;
  switch (out.open(out_path.c_str(), Secrecy::kSecret, {in_path})) {
    case OutputStatus::kOk: break;
    case OutputStatus::kIsInput: return bl3_dec_code::kSameFile;
    default: return bl3_dec_code::kOutput;
  }
  FilePtr in = open_input(in_path);
  if (!in) return bl3_dec_code::kOutput;

  int len = static_cast<int>(*size);
  int rc = krv_file_copy(in.get(), out.get(), len - static_cast<int>(ctrl_blk::kSize));
  if (rc != 0) return rc;

  uint8_t block[ctrl_blk::kSize];
  uint8_t first[ctrl_blk::kSize];
  if (std::fseek(in.get(), len - static_cast<long>(ctrl_blk::kSize), SEEK_SET) != 0 ||
      std::fread(first, 1, sizeof first, in.get()) != sizeof first ||
      std::fseek(out.get(), 0, SEEK_SET) != 0 || std::fwrite(first, 1, sizeof first, out.get()) != sizeof first ||
      std::fseek(in.get(), 0, SEEK_SET) != 0 || std::fread(block, 1, sizeof block, in.get()) != sizeof block) {
    return bl3_dec_code::kOutput;
  }
  SecretBuffer key(key_block::kSize);
  std::memcpy(key.data(), block + ctrl_blk::kAesKey, key_block::kSize);
  uint32_t enc_len = load_le32(block, ctrl_blk::kEncryptedLen);
  wipe(block, sizeof block);
  if (std::fflush(out.get()) != 0 || std::fseek(out.get(), 0, SEEK_SET) != 0) return bl3_dec_code::kOutput;
  // A length beyond what an int holds can only be refused by the service as too long.
  int span = enc_len > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(enc_len);
  rc = krv_file_aes(out.get(), span, key.data(), 0);
  if (rc != 0) return rc;
  return out.commit() ? 0 : bl3_dec_code::kOutput;
}

int krv_file_compress(const char* path, const char* output, int mode) {
  if (!krv::input_present(path) || mode < 0 || mode > 1) return file_compress_code::kBadArgs;
  std::string out_path;
  if (output) {
    out_path = output;
  } else {
    std::optional<std::string> name = derived_name("%s.%s", path, mode == 0 ? "lz4" : "ucl");
    if (!name) return file_compress_code::kFailed;
    out_path = *name;
  }
  std::optional<long long> size = file_size(path);
  if (!size || *size > INT_MAX) return file_compress_code::kFailed;
  std::printf("krv log : begin LZ4 process for file %s size=%d\n", path, static_cast<int>(*size));

  std::vector<uint8_t> container;
  {
    std::vector<uint8_t> data;
    try {
      data.resize(static_cast<size_t>(*size));
    } catch (const std::bad_alloc&) {
      return file_compress_code::kFailed;
    }
    FilePtr in = open_input(path);
    if (!in || std::fread(data.data(), 1, data.size(), in.get()) != data.size()) return file_compress_code::kFailed;
    if (krv_lz4c_pack(data, Lz4cForm::kNormal, container) != Lz4cResult::kOk) return file_compress_code::kFailed;
  }
  uint32_t raw = load_le32(container, lz4c_hdr::kRawSize);
  uint32_t packed = load_le32(container, lz4c_hdr::kPackedSize);
  OutputFile out;
  if (out.open(out_path.c_str(), Secrecy::kPublic, {path}) != OutputStatus::kOk || !out.write(container) ||
      !out.commit()) {
    return file_compress_code::kFailed;
  }
  std::printf("krv log : compress [%s] from [%d]Bytes to [%d]Bytes ratio=%f\n", path, static_cast<int>(raw),
              static_cast<int>(packed), raw == 0 ? 0.0 : static_cast<double>(packed) / raw);
  return 0;
}

int krv_bl3_enc(int argc, char** argv) {
  StageEncArgs args = parse_options(argc, argv, bl3_enc_args::kOptionNames);
  args.push_back(nullptr);
  return krv_bl3_enc_file(args);
}
