#include "image/stage_sig.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/keymax_pkg.h"
#include "keys/rsa_key.h"
#include "keys/signed_blk.h"

namespace {

using namespace krv;
namespace sbf = krv::signed_blk_file;

using SigCodes = stage_sig_code::WorkerCodes;

using stage_sig_args::kOptionNames;

// Key-area offsets as a signed block holds them, and as the unsigned form presets them at the
// same places (for the readers that look there without checking the signature type).
constexpr size_t kKeyHdrDataOffset = signed_blk::kKeyArea + key_hdr::kDataOffset;  // 0x258
constexpr uint16_t kKeyDataOffset = static_cast<uint16_t>(signed_blk::kKeyArea + key_area::kData);  // 0x298
// In a signed file the stage block's key-area offset (0x240) lies at file offset 0x8fc and its
// KeyHdr data offset (0x298) at 0xb30; block offsets of an unsigned file at those places:
constexpr size_t kPresetKeyArea2 = 0x8ec;
constexpr size_t kPresetDataOffset2 = 0xb20;

// Length of an open stream found by seeking to its end; -1 when it cannot be found.
long stream_size(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  return std::ftell(f);
}


// True when the key area's RsaPubKey is the public half of the loaded signing key: its modulus,
// exponent and word count. A key file form without a v3 blob leaves the area empty.
bool key_area_holds(const BlkKeyArea& area, const mbedtls_rsa_context* ctx) {
  if (area.key_type == 0 || area.bytes.size() < signed_blk::kKeyHdrSize) return false;
  std::span<const uint8_t> hdr(area.bytes.data(), signed_blk::kKeyHdrSize);
  if (load_le16(hdr, key_hdr::kDataOffset) != kKeyDataOffset ||
      load_le16(hdr, key_hdr::kDataLength) != rsa_pub_key::kSize)
    return false;
  size_t pub_at = kKeyDataOffset - signed_blk::kKeyArea;
  if (!in_bounds(pub_at, rsa_pub_key::kSize, area.bytes.size())) return false;
  std::span<const uint8_t> pub(area.bytes.data() + pub_at, rsa_pub_key::kSize);

  size_t len = krv::rsa_len(ctx);
  if (len == 0 || len % 4 != 0 || len > 4 * rsa_pub_key::kWords) return false;
  if (load_le32(pub, rsa_pub_key::kLen) != len / 4) return false;
  std::array<uint8_t, 4 * rsa_pub_key::kWords> n{};
  if (!krv::rsa_modulus_le(ctx, n)) return false;
  if (!std::equal(n.begin(), n.end(), pub.begin() + rsa_pub_key::kN)) return false;
  std::array<uint8_t, 4> e{};
  if (!krv::rsa_exponent_le(ctx, e)) return false;
  return std::equal(e.begin(), e.end(), pub.begin() + rsa_pub_key::kE);
}

// A file of this format (or any file led by such a block at offset 16): its code is taken from
// offset 4096 instead of offset 0, so signing a signed file again keeps the stage code.
bool already_packaged(std::span<const uint8_t> first, size_t got) {
  constexpr size_t at = sbf::kFillerSize;
  if (got < at + blk_hdr::kSize) return false;
  std::span<const uint8_t> hdr = first.subspan(at, blk_hdr::kSize);
  return text_at(hdr, blk_hdr::kMagic, blk_hdr::kMagicText) &&
         static_cast<uint64_t>(load_le32(hdr, blk_hdr::kTotal)) ==
             static_cast<uint64_t>(load_le32(hdr, blk_hdr::kSpanStart)) +
                 load_le32(hdr, blk_hdr::kSpanLength);
}

// Reads the payload: `size` bytes from offset 0, or from 4096 for an already packaged input,
// zero-filled past the end of the input. False on a read error.
bool read_payload(FILE* in, std::vector<uint8_t>& payload) {
  std::array<uint8_t, sbf::kFillerSize + blk_hdr::kSize> first{};
  size_t got = std::fread(first.data(), 1, first.size(), in);
  if (std::ferror(in)) return false;
  long from = already_packaged(first, got) ? static_cast<long>(sbf::kCodeOffset) : 0;
  if (std::fseek(in, from, SEEK_SET) != 0) return false;
  std::fread(payload.data(), 1, payload.size(), in);
  return !std::ferror(in);
}

// Opens the key package or the keymax file, checks its size and reads the 2264-byte keymax
// package from it. 0 or the step's code.
int read_keymax_pkg(const char* pkg, const char* kmx, const SigCodes& c,
                    std::vector<uint8_t>& head) {
  const char* path = pkg ? pkg : kmx;
  FilePtr f = open_input(path);
  if (!f) return pkg ? c.pkg_open : c.kmx_open;
  long want = static_cast<long>(pkg ? key_package::kSize : keymax_pkg::kSize);
  if (stream_size(f.get()) != want) return pkg ? c.pkg_size : c.kmx_size;
  long from = static_cast<long>(pkg ? key_package::kKeymaxOffset : 0);
  head.assign(keymax_pkg::kSize, 0);
  if (std::fseek(f.get(), from, SEEK_SET) != 0 ||
      std::fread(head.data(), 1, head.size(), f.get()) != head.size())
    return pkg ? c.pkg_open : c.kmx_open;
  return 0;
}

// The signed block: key area of the signing key, header, self-checks, signature.
int build_signed_block(const char* key_path, StageSigKey* given, std::span<const uint8_t> payload,
                       const SigCodes& c, std::vector<uint8_t>& block) {
  StageSigKey own;
  if (!given && !krv_stage_sig_key_load(key_path, own)) return c.internal;
  StageSigKey& key = given ? *given : own;
  mbedtls_rsa_context* ctx = key.key.use();
  const BlkKeyArea& area = key.area;
  block = signed_blk_assemble(blk_params_signed(area, krv::rsa_len(ctx), payload));
  if (block.size() != load_le32(block, blk_hdr::kTotal)) {
    std::puts("krv log : internal error!");
    return c.internal;
  }
  uint32_t ch1 = load_le32(block, blk_hdr::kKeyAreaOffset);
  if (ch1 != signed_blk::kKeyArea) {
    std::printf("krv log : sig fail! Ln=%d ch1=0x%x\n", c.check_line1, ch1);
    return c.internal;
  }
  uint16_t chk3 = load_le16(block, kKeyHdrDataOffset);
  if (chk3 != kKeyDataOffset) {
    uint16_t chk4 = in_bounds(kPresetDataOffset2, 2, block.size())
                        ? load_le16(block, kPresetDataOffset2)
                        : 0;
    std::printf("krv log : sig fail! Ln=%d chk3=0x%x chk4 = 0x%x\n", c.check_line2, chk3, chk4);
    return c.internal;
  }
  // A key file from which no key blob was built fails the check above; beyond it, a key area
  // that does not hold the loaded key would give a signature nobody can verify.
  if (!key_area_holds(area, ctx)) {
    std::printf("krv log : error! no key area from signing key [%s]\n", key_path);
    return c.no_key_area;
  }
  int rc = signed_blk_seal(block, ctx);
  if (rc == krv::kErrBadSignature) krv_print_bad_signing_key(key_path);
  return rc == 0 ? 0 : c.sign;
}

int build_unsigned_block(unsigned long sectors, std::span<const uint8_t> payload,
                         const SigCodes& c, std::vector<uint8_t>& block) {
  uint32_t span_start = sectors == 0
                            ? signed_blk::kDigestOnlySpanStart
                            : static_cast<uint32_t>(sbf::kSectorSize * sectors - sbf::kFillerSize);
  block = signed_blk_assemble(blk_params_digest_only(payload, span_start));
  if (block.size() != load_le32(block, blk_hdr::kTotal)) {
    std::puts("krv log : internal error!");
    return c.internal;
  }
  store_le32(block, blk_hdr::kKeyAreaOffset, static_cast<uint32_t>(signed_blk::kKeyArea));
  store_le16(block, kKeyHdrDataOffset, kKeyDataOffset);
  store_le32(block, kPresetKeyArea2, static_cast<uint32_t>(signed_blk::kKeyArea));
  store_le16(block, kPresetDataOffset2, kKeyDataOffset);
  return signed_blk_seal(block, nullptr) == 0 ? 0 : c.internal;
}

// The one signer behind the three workers; `bl2` selects the fixed 61440-byte BL2 payload,
// otherwise `type` (0x30 or 0x40) and the BL30/BL40 payload rule apply.
int sign_stage(const StageSigArgs& args, const SigCodes& c, bool bl2, int type, StageSigKey* key) {
  const char* input = slot(args, kSigInput);
  if (!input) return c.no_input;
  const char* pkg = slot(args, kSigKrvUserKey);
  const char* ukey = slot(args, kSigUserKey);
  const char* kmx = slot(args, kSigKeymax);
  const bool signing = pkg || (ukey && kmx);

  unsigned long sectors = 0;
  if (const char* s = slot(args, kSigSkipSector)) sectors = std::strtoul(s, nullptr, 16);
  sectors = std::min(sectors, sbf::kMaxSectors);
  if (signing && sectors != 0) return c.sectors_with_key;

  std::string output;
  if (const char* o = slot(args, kSigOutput)) {
    output = o;
  } else {
    std::optional<std::string> name =
        derived_name("%s%s", input, signing ? ".encrypt" : ".pkg");
    if (!name) return c.open;
    output = *name;
  }

  size_t payload_size = sbf::kBl2Payload;
  if (!bl2) {
    if (type != 0x30 && type != 0x40) return c.bad_type;
    std::optional<long long> size = file_size(input);
    if (!size || *size < 0) {
      std::printf("krv log: error! Illegal input [%s]\n", input);
      return c.no_size;
    }
    unsigned long long p = round_up(static_cast<unsigned long long>(*size), sbf::kStageAlign);
    if (p > sbf::kStagePayloadMax) {
      std::printf("krv log: error! Illegal BL%x file length [%s] len=0x%llx, max is 0x%x\n",
                  static_cast<unsigned>(type), input, p,
                  static_cast<unsigned>(sbf::kStagePayloadMax));
      return c.too_long;
    }
    payload_size = static_cast<size_t>(p);
  }

  // The output replaces its path at the end: it may be none of the files named beside it.
  for (size_t i : {kSigInput, kSigKrvUserKey, kSigUserKey, kSigKeymax}) {
    if (same_file(output.c_str(), slot(args, i))) {
      std::printf("krv log: error! output [%s] is the %s file\n", output.c_str(), kOptionNames[i]);
      return c.same_file;
    }
  }

  // A device, FIFO or directory is neither output nor stage: it would block the run or never end.
  OutputFile out;
  if (out.open(output.c_str(), Secrecy::kPublic) != OutputStatus::kOk) return c.open;
  FilePtr in = open_input(input);
  if (!in) return c.open;
  // No memory for the payload fails this step, like the files it opens.
  std::vector<uint8_t> payload;
  try {
    payload.assign(payload_size, 0);
  } catch (const std::bad_alloc&) {
    return c.open;
  }

  std::array<uint8_t, sbf::kFillerSize> filler;
  fill_filler(filler);

  if (signing) {
    std::vector<uint8_t> head;
    if (int rc = read_keymax_pkg(pkg, kmx, c, head)) return rc;
    std::copy(filler.begin(), filler.end(), head.begin());
    if (!out.write(head)) return c.write;
    uint8_t words = head[sbf::kKeymaxSignerWords];
    if (words != 0x20 && words != 0x40 && words != 0x80) return c.bad_keymax;
  } else if (!out.write(filler)) {
    return c.write;
  }

  if (!read_payload(in.get(), payload)) return c.open;
  in.reset();

  std::vector<uint8_t> block;
  int rc = signing ? build_signed_block(pkg ? pkg : ukey, key, payload, c, block)
                   : build_unsigned_block(sectors, payload, c, block);
  if (rc != 0) return rc;

  if (!out.write(block)) return c.write;
  return out.commit() ? 0 : c.write;
}

int sign_stage_guarded(const StageSigArgs& args, const SigCodes& c, bool bl2, int type,
                       StageSigKey* key = nullptr) {
  try {
    return sign_stage(args, c, bl2, type, key);
  } catch (const std::bad_alloc&) {
    return c.internal;
  }
}

StageSigArgs parse_sig_options(int argc, char** argv) {
  StageSigArgs v = parse_options(argc, argv, kOptionNames);
  v.resize(kSigSlots, nullptr);
  return v;
}

// The checks of "bl2sig", "bl30sig" and "bl40sig": a minimum count, and a key package needs at
// least the input beside it.
int stage_sig_handler(int argc, char** argv, const stage_sig_code::CommandCodes& c,
                      int (*worker)(const StageSigArgs&, int), int type) {
  const int words = argument_count(argc, argv, kOptionNames);
  if (words <= 3) return c.few_args;
  StageSigArgs v = parse_sig_options(argc, argv);
  if (v[kSigKrvUserKey] && words <= 5) return c.bad_args;
  return worker(v, type);
}

int bl2_v3_worker(const StageSigArgs& v, int) { return krv_bl2_sig_file_v3(v); }

}  // namespace

bool krv_stage_sig_key_load(const char* path, StageSigKey& key) {
  return key.key.load(path) == 0 &&
         signed_blk_key_area(path, static_cast<long>(signed_blk::kBlobRoom), key.area);
}

int krv_bl2_sig_file_v3(const StageSigArgs& args, StageSigKey* key) {
  return sign_stage_guarded(args, stage_sig_code::kBl2V3, true, 0, key);
}

int krv_bl2_sig_file(const StageSigArgs& args, StageSigKey* key) {
  return sign_stage_guarded(args, stage_sig_code::kBl2, true, 0, key);
}

int krv_bl30_bl40_sig_file(const StageSigArgs& args, int type, StageSigKey* key) {
  return sign_stage_guarded(args, stage_sig_code::kBl30Bl40, false, type, key);
}

int krv_bl2_sig_file_v3(const StageSigArgs& args) {
  return sign_stage_guarded(args, stage_sig_code::kBl2V3, true, 0);
}

int krv_bl2_sig_file(const StageSigArgs& args) {
  return sign_stage_guarded(args, stage_sig_code::kBl2, true, 0);
}

int krv_bl30_bl40_sig_file(const StageSigArgs& args, int type) {
  return sign_stage_guarded(args, stage_sig_code::kBl30Bl40, false, type);
}

int krv_bl2_sig(int argc, char** argv) {
  return stage_sig_handler(argc, argv, stage_sig_code::kBl2Sig, bl2_v3_worker, 0);
}

int krv_bl2_sig_v3(int argc, char** argv) {
  constexpr const stage_sig_code::CommandCodes& c = stage_sig_code::kBl2Sig3;
  const int words = argument_count(argc, argv, kOptionNames);
  if (words <= 3) return c.few_args;
  StageSigArgs v = parse_sig_options(argc, argv);
  if (v[kSigKrvUserKey] && words <= 5) return c.bad_args;
  for (size_t i : {kSigInput, kSigKrvUserKey, kSigUserKey, kSigKeymax}) {
    if (v[i] && !krv::input_present(v[i])) {
      std::printf("krv log: error! Illegal [%s] %s\n", kOptionNames[i], v[i]);
      return c.bad_args;
    }
  }
  if (!v[kSigInput]) {
    std::puts("krv log: error! Please set input first!");
    return c.bad_args;
  }
  std::string output;
  if (!v[kSigOutput]) {
    std::optional<std::string> name = derived_name("%s.sig", v[kSigInput]);
    if (!name) return c.bad_args;
    output = *name;
    v[kSigOutput] = output.c_str();
  }
  return krv_bl2_sig_file_v3(v);
}

int krv_bl30_sig(int argc, char** argv) {
  return stage_sig_handler(argc, argv, stage_sig_code::kBl30Sig, krv_bl30_bl40_sig_file, 0x30);
}

int krv_bl40_sig(int argc, char** argv) {
  return stage_sig_handler(argc, argv, stage_sig_code::kBl40Sig, krv_bl30_bl40_sig_file, 0x40);
}
