#include "boot/boot_sig.h"

#include <lz4.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "boot/fip_hdr.h"
#include "boot/fip_hdr_v2.h"
#include "fileio/bytes.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/lz4_container.h"
#include "image/stage_enc.h"
#include "image/stage_sig.h"
#include "keys/key_package.h"

using namespace krv;
namespace args = boot_sig_args;

namespace {

// Copies of the input that the stage workers take: BL2 and the FIP header.
constexpr int kBl2Span = static_cast<int>(uboot_image::kBl2Size);
constexpr int kHdrSpan = static_cast<int>(fip_hdr_v3::kSize);
static_assert(fip_hdr_v2::kSize == fip_hdr_v3::kSize);

// The widest random number a temporary name carries (r = rand() & 0xFFFF).
constexpr int kWidestNumber = 0xFFFF;

// The stages a road takes out of an image, recognised by the first word of their UUID. The skip
// drops the head that the unsigned image keeps in front of each stage body: the v3 image header
// of a BL3x stage, and for BL30 the head of its signed-block file in front of its code.
struct StageKind {
  const FipUuid* uuid;
  const char* name;
  int v3_slot;  // BootMakeArgsV3 slot, -1: signed and left out of the image
  int v2_slot;  // BootMakeArgs slot
  int ext_rec;  // FipImageRec whose load values become the stage's ExtHdr, -1: none
  uint32_t skip;
};
constexpr StageKind kStages[] = {
    {&fip_uuid::kBl30, "bl30", boot_make_args_v3::kBl30, boot_make_args::kBl30, -1,
     static_cast<uint32_t>(signed_blk_file::kCodeOffset)},
    {&fip_uuid::kBl301, "bl301", -1, boot_make_args::kBl301, -1,
     static_cast<uint32_t>(img_hdr_v3::kSize)},
    {&fip_uuid::kBl31, "bl31", boot_make_args_v3::kBl31, boot_make_args::kBl31, 1,
     static_cast<uint32_t>(img_hdr_v3::kSize)},
    {&fip_uuid::kBl32, "bl32", boot_make_args_v3::kBl32, boot_make_args::kBl32, 2,
     static_cast<uint32_t>(img_hdr_v3::kSize)},
    {&fip_uuid::kBl33, "bl33", boot_make_args_v3::kBl33, boot_make_args::kBl33, -1,
     static_cast<uint32_t>(img_hdr_v3::kSize)},
};
constexpr size_t kStageCount = std::size(kStages);

const StageKind* stage_of(uint32_t word) {
  for (const StageKind& s : kStages) {
    if (load_le32(*s.uuid, 0) == word) return &s;
  }
  return nullptr;
}

// The temporaries of one run, claimed exclusively before anything is written to them and
// removed when the set goes. A worker that writes one of them replaces the claimed file.
class Claimed {
 public:
  enum class Result { kOk, kTaken, kFailed };

  // Creates every name exclusively; on a failure the ones created are removed again.
  Result claim(const std::vector<std::string>& names) {
    std::vector<TempFile> made;
    for (const std::string& n : names) {
      TempFile t;
      if (!t.create(n, Secrecy::kSecret)) return errno == EEXIST ? Result::kTaken : Result::kFailed;
      t.close();
      made.push_back(std::move(t));
    }
    for (TempFile& t : made) files_.push_back(std::move(t));
    return Result::kOk;
  }

  // Removes a temporary now. The name stays in the set: a step that writes it again (a table
  // that lists a stage twice) has it removed at the end all the same.
  void remove(const std::string& name) {
    for (TempFile& t : files_) {
      if (t.path() == name) std::remove(name.c_str());
    }
  }

  // The claimed temporary of that name, opened again and emptied for the road's own writes;
  // null when the name is not claimed or cannot be opened so.
  TempFile* rewrite(const std::string& name) {
    for (TempFile& t : files_) {
      if (t.path() == name) return t.rewrite() ? &t : nullptr;
    }
    return nullptr;
  }

 private:
  std::vector<TempFile> files_;
};

// The codes of a road's own checks (boot_sig_code for v3, boot_sig_v2_code for v2).
struct RoadCodes {
  int name_too_long;
  int same_file;
  int stage_range;
  int header_read;
  int temp_write;
  int stage_twice;
  int usb_short_hdr;  // fewer than 128 bytes at the USB BL2 locator's offset
  int usb_bad_block;  // the USB BL2's LZ4 block is cut short or does not decode to its length
};

using Bl2Signer = int (*)(const StageSigArgs&, StageSigKey*);

// What tells the two roads apart as data. The steps that differ in kind (the temporaries'
// names, how the header copy is opened, how a stage is signed, the builder's slots) are the
// roads' own.
struct RoadForm {
  int blob_form;            // the key package form krv_key_blob_check expects: 1 v3, 0 v2
  const char* longest_fmt;  // the longest temporary name of the road
  Bl2Signer bl2_signer;
  size_t toc;               // the header's table of contents and its entry count
  size_t toc_count;
  bool with_skip;           // v3: empty entries are skipped and each body drops its stage's head
  int (*check_input)(const char* input);  // a check of the input before any temporary, or null
  RoadCodes codes;
};

// The checks made before anything is created: the temporaries' longest name fits, and the
// output is neither the input nor one of the key files named.
int check_paths(const BootSigArgs& items, const RoadForm& form, const std::string& output) {
  const char* input = slot(items, args::kInput);
  if (!derived_name(form.longest_fmt, input, kWidestNumber)) return form.codes.name_too_long;
  for (size_t i : {args::kInput, args::kKrvUserKey, args::kUserKey, args::kRootKeymax}) {
    if (same_file(output.c_str(), slot(items, i))) {
      std::printf("krv log: error! output [%s] is the %s file\n", output.c_str(), args::kOptionNames[i]);
      return form.codes.same_file;
    }
  }
  const char* inputs[] = {input, slot(items, args::kKrvUserKey), slot(items, args::kUserKey),
                          slot(items, args::kRootKeymax)};
  return krv_boot_check_outputs(output.c_str(), inputs);
}

// An empty --output counts as none: the builder would otherwise name the image after its BL2
// temporary.
std::optional<std::string> output_path(const BootSigArgs& items) {
  const char* o = slot(items, args::kOutput);
  if (o && *o) return std::string(o);
  return derived_name("%s.encrypt", slot(items, args::kInput));
}

// A table-of-contents entry the road takes a stage from.
struct StageEntry {
  const StageKind* kind;
  uint64_t body;   // input offset of the body
  uint32_t length; // body bytes
};

// Reads the entries of the template's table and checks each taken body against the input before
// any body is copied. An unknown UUID skips an entry; with_skip (the v3 table) a size of 0 does
// too, and each body drops its stage's head. A stage listed a second time is refused
// (stage_twice, with its line): which of its bodies the image should carry is not known.
int collect_stages(std::span<const uint8_t> hdr, const RoadForm& form, long long in_size,
                   std::vector<StageEntry>& out) {
  const bool with_skip = form.with_skip;
  for (size_t i = 0; i < form.toc_count; ++i) {
    size_t e = form.toc + fip_toc_entry::kSize * i;
    const StageKind* kind = stage_of(load_le32(hdr, e + fip_toc_entry::kUuid));
    uint32_t offset = static_cast<uint32_t>(load_le64(hdr, e + fip_toc_entry::kOffset));
    uint32_t size = static_cast<uint32_t>(load_le64(hdr, e + fip_toc_entry::kLength));
    if (with_skip && size == 0) continue;
    if (!kind) continue;
    for (const StageEntry& seen : out) {
      if (seen.kind == kind) {
        std::printf("krv log : ToC entry %zu lists %s a second time!\n", i, kind->name);
        return form.codes.stage_twice;
      }
    }
    uint32_t skip = with_skip ? kind->skip : 0;
    if (size < skip) return boot_sig_code::kStageShort;
    if (size == skip) return boot_sig_code::kBodyEmpty;
    uint64_t end = uboot_image::kFipHdr + static_cast<uint64_t>(offset) + size;
    if (end > UINT32_MAX) return form.codes.stage_range;
    if (end > static_cast<unsigned long long>(in_size)) return boot_sig_code::kInputCut;
    out.push_back({kind, uboot_image::kFipHdr + static_cast<uint64_t>(offset) + skip, size - skip});
  }
  return 0;
}

// Copies the body of an entry (behind an optional head) to the claimed `path`. kStageCreate when
// it cannot be opened, the copy's code, or temp_write when writing fails.
int write_body(FILE* in, const StageEntry& s, std::span<const uint8_t> head, Claimed& claimed,
               const std::string& path, const RoadCodes& c) {
  TempFile* f = claimed.rewrite(path);
  if (!f) return boot_sig_code::kStageCreate;
  if (!f->write(head)) return c.temp_write;
  if (std::fseek(in, static_cast<long>(s.body), SEEK_SET) != 0) return boot_sig_code::kInputCut;
  if (int rc = krv_file_copy(in, f->get(), static_cast<int>(s.length)); rc != 0) return rc;
  return f->close() ? 0 : c.temp_write;
}

// The ExtHdr of BL31 and BL32 from the load values of the template's FipImageRec.
std::array<uint8_t, ext_hdr::kSize> ext_hdr_from(std::span<const uint8_t> hdr, int rec) {
  std::array<uint8_t, ext_hdr::kSize> e{};
  std::span<const uint8_t> lr = hdr.subspan(fip_hdr_v3::image_rec(static_cast<size_t>(rec)) +
                                                fip_image_rec::kLoadRec,
                                            load_rec::kSize);
  store_le32(e, ext_hdr::kMagic, ext_hdr::kMagicValue);
  store_le64(e, ext_hdr::kFirst, load_le64(lr, load_rec::kFirst));
  store_le64(e, ext_hdr::kSecond, load_le64(lr, load_rec::kSecond));
  store_le64(e, ext_hdr::kFourth, load_le32(lr, load_rec::kFourth));
  store_le64(e, ext_hdr::kThird, load_le64(lr, load_rec::kThird));
  store_le64(e, ext_hdr::kFifth, load_le32(lr, load_rec::kFifth));
  return e;
}

// Copies `len` bytes from offset `from` of the open input into the claimed `path`.
int copy_span(FILE* in, long from, int len, Claimed& claimed, const std::string& path, const RoadCodes& c) {
  TempFile* f = claimed.rewrite(path);
  if (!in || std::fseek(in, from, SEEK_SET) != 0) return krv_file_copy(nullptr, f ? f->get() : nullptr, len);
  if (int rc = krv_file_copy(in, f ? f->get() : nullptr, len); rc != 0) return rc;
  return f->close() ? 0 : c.temp_write;
}

// The key package of a run, loaded once for every stage it signs.
struct RunKeys {
  StageSigKey stage;
  StageSigKey* stage_key = nullptr;  // null when it did not load: each signer then fails its own way
  Bl3SigKey bl3;

  explicit RunKeys(const char* pkg) {
    if (krv_stage_sig_key_load(pkg, stage)) stage_key = &stage;
    krv_bl3_sig_key_load(pkg, bl3);
  }
};

// Signs a BL2 into `sig` and encrypts it into `enc` when `encrypt`, else copies it there.
int sign_bl2(const std::string& bin, const std::string& sig, const std::string& enc,
             const char* pkg, bool encrypt, Bl2Signer signer, StageSigKey* key) {
  StageSigArgs s(kSigSlots, nullptr);
  s[kSigInput] = bin.c_str();
  s[kSigKrvUserKey] = pkg;
  s[kSigOutput] = sig.c_str();
  if (int rc = signer(s, key); rc != 0) return rc;
  if (!encrypt) return krv_file_duplicate(sig.c_str(), enc.c_str());
  StageEncArgs e(kEncCompress + 1, nullptr);
  e[kEncInput] = sig.c_str();
  e[kEncKey] = pkg;
  e[kEncOutput] = enc.c_str();
  return krv_bl2_enc_file(e);
}

// The BL2 temporaries of a road: the copy out of the input, the signed BL2, the BL2 handed on.
struct Bl2Names {
  const std::string& bin;
  const std::string& sig;
  const std::string& enc;
};

// The first steps of both roads: BL2 copied out of the input, signed by the form's signer (and
// with "enable" encrypted), then the 16 KiB from 0x10000 copied out to `hdr_copy`.
int take_bl2_and_header(FILE* in, Claimed& claimed, const Bl2Names& bl2, const std::string& hdr_copy,
                        const char* pkg, bool enable, const RoadForm& form, StageSigKey* key) {
  if (int rc = copy_span(in, 0, kBl2Span, claimed, bl2.bin, form.codes); rc != 0) return rc;
  if (int rc = sign_bl2(bl2.bin, bl2.sig, bl2.enc, pkg, enable, form.bl2_signer, key); rc != 0) return rc;
  return copy_span(in, static_cast<long>(uboot_image::kFipHdr), kHdrSpan, claimed, hdr_copy, form.codes);
}

// Reads the FIP header copy back into a zeroed 16 KiB template.
int read_template(const std::string& path, std::vector<uint8_t>& hdr, const RoadCodes& c) {
  std::optional<std::vector<uint8_t>> got = read_input(path.c_str(), fip_hdr_v3::kSize);
  if (!got) return c.header_read;
  hdr.assign(fip_hdr_v3::kSize, 0);
  std::copy(got->begin(), got->end(), hdr.begin());
  return 0;
}

// An LZ4 block expands at most about 255 times; a stated length beyond that cannot decode.
bool can_expand_to(uint64_t packed, uint64_t raw) { return raw <= packed * 256 + 64; }

// The embedded USB BL2: found through the Bl2uRec at the image's start, decoded into exactly its
// stated length, signed and encrypted (always) into a temporary whose name lands in `usb_enc`.
// A malformed container header, no memory for it or a name that cannot be claimed build the
// image without it.
int usb_bl2_step(FILE* in, const char* input, long long in_size, const char* pkg, StageSigKey* key,
                 Claimed& claimed, const RoadCodes& c, std::string& usb_enc) {
  std::array<uint8_t, bl2u_rec::kSize> rec{};
  if (std::fseek(in, 0, SEEK_SET) != 0 || std::fread(rec.data(), 1, rec.size(), in) != rec.size()) return 0;
  if (!text_at(rec, bl2u_rec::kMagic, "BL2U") || !text_at(rec, bl2u_rec::kMagicCopy, "BL2U")) return 0;
  uint32_t at = load_le32(rec, bl2u_rec::kOffset);
  if (static_cast<long long>(at) >= in_size) return 0;

  std::array<uint8_t, lz4c_hdr::kSize> hdr{};
  if (std::fseek(in, static_cast<long>(at), SEEK_SET) != 0 ||
      std::fread(hdr.data(), 1, hdr.size(), in) != hdr.size())
    return c.usb_short_hdr;
  if (!text_at(hdr, lz4c_hdr::kMagic, "LZ4C") || !text_at(hdr, lz4c_hdr::kMagicCopy, "LZ4C") ||
      load_le16(hdr, lz4c_hdr::kHdrSize) != lz4c_hdr::kHdrSizeValue)
    return 0;
  uint32_t packed = load_le32(hdr, lz4c_hdr::kPackedSize);
  uint32_t raw = load_le32(hdr, lz4c_hdr::kRawSize);
  // A block that runs past the end of the file, or that could never expand to the stated length,
  // fails here instead of asking for buffers it cannot fill.
  if (static_cast<long long>(at) + static_cast<long long>(lz4c_hdr::kSize) + packed > in_size ||
      packed > INT_MAX || raw > INT_MAX || !can_expand_to(packed, raw))
    return c.usb_bad_block;

  std::vector<char> src, dst;
  try {
    src.assign(packed, 0);
    dst.assign(static_cast<size_t>(raw) + lz4c_hdr::kSlack, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (std::fread(src.data(), 1, src.size(), in) != src.size()) return c.usb_bad_block;
  int n = LZ4_decompress_safe(src.data(), dst.data(), static_cast<int>(packed), static_cast<int>(raw));
  if (n < 0 || static_cast<uint32_t>(n) != raw) return c.usb_bad_block;

  std::string usb, sig, enc;
  bool claimed_names = false;
  for (int attempt = 0; attempt < 64 && !claimed_names; ++attempt) {
    int r2 = std::rand() & 0xFFFF;
    std::optional<std::string> a = derived_name("%s.usb.bl2.%d", input, r2);
    std::optional<std::string> b = a ? derived_name("%s.sig", a->c_str()) : std::nullopt;
    std::optional<std::string> e = b ? derived_name("%s.enc", b->c_str()) : std::nullopt;
    if (!e) return 0;
    Claimed::Result got = claimed.claim({*a, *b, *e});
    if (got == Claimed::Result::kFailed) return 0;
    if (got == Claimed::Result::kOk) {
      usb = *a, sig = *b, enc = *e;
      claimed_names = true;
    }
  }
  if (!claimed_names) return 0;
  TempFile* usb_file = claimed.rewrite(usb);
  if (!usb_file || !usb_file->write(dst.data(), raw) || !usb_file->close()) return c.temp_write;

  // Signed as a BL2 and encrypted whatever the AES switch says.
  if (int rc = sign_bl2(usb, sig, enc, pkg, true, krv_bl2_sig_file, key); rc != 0) return rc;
  claimed.remove(usb);
  claimed.remove(sig);
  usb_enc = enc;
  return 0;
}

// ---- v3

// The temporaries of one v3 run, all carrying the same random number r.
struct V3Names {
  std::string bl2_bin, bl2_sig, bl2_enc, hdr_enc, hdr;
  struct Stage {
    // bin, r40 and r40_enc: BL30 only, the one stage copied out before it is signed; the
    // others are signed straight from the input into sig.
    std::string bin, sig, r40, r40_enc;
  };
  std::array<Stage, kStageCount> stages;

  std::vector<std::string> all() const {
    std::vector<std::string> v{bl2_bin, bl2_sig, bl2_enc, hdr_enc, hdr};
    for (const Stage& s : stages) {
      for (const std::string* n : {&s.bin, &s.sig, &s.r40, &s.r40_enc}) {
        if (!n->empty()) v.push_back(*n);
      }
    }
    return v;
  }
};

std::optional<V3Names> v3_names(const char* u, int r) {
  V3Names n;
  auto bin = derived_name("%s.bl2.%d.bin", u, r);
  auto hdr = derived_name("%s.bl00.fip.hdr.%d", u, r);
  if (!bin || !hdr) return std::nullopt;
  n.bl2_bin = *bin;
  n.hdr = *hdr;
  auto sig = derived_name("%s.sig", n.bl2_bin.c_str());
  auto enc = sig ? derived_name("%s.enc", sig->c_str()) : std::nullopt;
  auto hdr_enc = derived_name("%s.enc", n.hdr.c_str());
  if (!enc || !hdr_enc) return std::nullopt;
  n.bl2_sig = *sig;
  n.bl2_enc = *enc;
  n.hdr_enc = *hdr_enc;
  for (size_t i = 0; i < kStageCount; ++i) {
    auto b = derived_name("%s.%s.%d.bin", u, kStages[i].name, r);
    auto s = b ? derived_name("%s.sig", b->c_str()) : std::nullopt;
    if (!s) return std::nullopt;
    n.stages[i].sig = *s;
    if (kStages[i].v3_slot == boot_make_args_v3::kBl30) {
      n.stages[i].bin = *b;
      auto r40 = derived_name("%s.r40.sig", b->c_str());
      auto r40e = r40 ? derived_name("%s.enc", r40->c_str()) : std::nullopt;
      if (!r40e) return std::nullopt;
      n.stages[i].r40 = *r40;
      n.stages[i].r40_enc = *r40e;
    }
  }
  return n;
}

size_t stage_index(const StageKind* k) { return static_cast<size_t>(k - kStages); }

// BL30: signed into its block, the block encrypted (whatever the AES switch says) and copied
// back over the ".bin".
int prepare_bl30(const V3Names::Stage& n, const char* pkg, StageSigKey* key, Claimed& claimed) {
  StageSigArgs s(kSigSlots, nullptr);
  s[kSigInput] = n.bin.c_str();
  s[kSigKrvUserKey] = pkg;
  s[kSigOutput] = n.r40.c_str();
  if (int rc = krv_bl30_bl40_sig_file(s, 0x30, key); rc != 0) {
    claimed.remove(n.r40);
    return rc;
  }
  StageEncArgs e(kEncCompress + 1, nullptr);
  e[kEncInput] = n.r40.c_str();
  e[kEncKey] = pkg;
  e[kEncOutput] = n.r40_enc.c_str();
  int rc = krv_bl30_bl40_enc_file(e, 0x30);
  claimed.remove(n.r40);
  if (rc != 0) {
    claimed.remove(n.r40_enc);
    return rc;
  }
  if (int rc2 = krv_file_duplicate(n.r40_enc.c_str(), n.bin.c_str()); rc2 != 0) return rc2;
  claimed.remove(n.r40_enc);
  return 0;
}

// The DDR firmware table of the input's header, checked before any temporary is made: every blob
// behind the header, in table order, without overlapping and inside the file. An input too
// short for its header is left to the copy steps, which report it.
int check_input_ddr(const char* input) {
  FilePtr in = open_input(input);
  std::optional<long long> size = file_size(input);
  const long long need = static_cast<long long>(uboot_image::kFipHdr + fip_hdr_v3::kSize);
  if (!in || !size || *size < need) return 0;
  std::vector<uint8_t> hdr(fip_hdr_v3::kSize);
  if (std::fseek(in.get(), static_cast<long>(uboot_image::kFipHdr), SEEK_SET) != 0 ||
      std::fread(hdr.data(), 1, hdr.size(), in.get()) != hdr.size())
    return 0;
  uint64_t span = 0;
  return krv_fip_ddr_span(hdr, static_cast<uint64_t>(*size) - uboot_image::kFipHdr, input, &span);
}

int road_v3(const BootSigArgs& items, const std::string& output, Claimed& claimed, const RoadForm& form,
            RunKeys& keys) {
  const char* input = slot(items, args::kInput);
  const char* pkg = slot(items, args::kKrvUserKey);
  const char* aes = slot(items, args::kAesKey);
  const bool enable = aes && std::strcmp(aes, "enable") == 0;

  // One number for every name of the run; a name that is taken (or is the output) draws another.
  std::optional<V3Names> names;
  for (int attempt = 0; attempt < 64 && !names; ++attempt) {
    int r = std::rand() & 0xFFFF;
    std::optional<V3Names> n = v3_names(input, r);
    if (!n) return form.codes.name_too_long;
    std::vector<std::string> all = n->all();
    if (std::find(all.begin(), all.end(), output) != all.end()) continue;
    Claimed::Result got = claimed.claim(all);
    if (got == Claimed::Result::kFailed) break;
    if (got == Claimed::Result::kOk) names = std::move(n);
  }
  // A temporary that cannot be created ends the road with the copy's code, as a missing file.
  if (!names) return krv_file_copy(nullptr, nullptr, kBl2Span);

  FilePtr in = open_input(input);
  std::optional<long long> in_size = file_size(input);
  if (!in_size) in.reset();  // copied as a missing input below
  if (int rc = take_bl2_and_header(in.get(), claimed, {names->bl2_bin, names->bl2_sig, names->bl2_enc},
                                   names->hdr_enc, pkg, enable, form, keys.stage_key);
      rc != 0)
    return rc;
  if (int rc = krv_file_duplicate(names->hdr_enc.c_str(), names->hdr.c_str()); rc != 0) return rc;
  if (int rc = krv_file_boom(names->hdr.c_str(), kHdrSpan, 0); rc != 0) return rc;
  std::vector<uint8_t> tpl;
  if (int rc = read_template(names->hdr, tpl, form.codes); rc != 0) return rc;

  BootMakeArgsV3 make(boot_make_args_v3::kSlotCount, nullptr);
  make[boot_make_args_v3::kBl2] = names->bl2_enc.c_str();
  make[boot_make_args_v3::kKeyPkg] = pkg ? pkg : slot(items, args::kUserKey);
  make[boot_make_args_v3::kOutput] = output.c_str();

  std::vector<StageEntry> stages;
  if (int rc = collect_stages(tpl, form, *in_size, stages); rc != 0) return rc;
  for (const StageEntry& s : stages) {
    const V3Names::Stage& n = names->stages[stage_index(s.kind)];
    if (s.kind->v3_slot >= 0) make[static_cast<size_t>(s.kind->v3_slot)] = n.sig.c_str();
    std::array<uint8_t, ext_hdr::kSize> ext{};
    std::span<const uint8_t> head;
    if (s.kind->ext_rec >= 0) {
      ext = ext_hdr_from(tpl, s.kind->ext_rec);
      head = ext;
    }
    Bl3SigArgs b(bl3_sig_args::kSlotCount, nullptr);
    b[bl3_sig_args::kOutput] = n.sig.c_str();
    b[bl3_sig_args::kType] = s.kind->name;
    if (s.kind->v3_slot == boot_make_args_v3::kBl30) {
      if (int rc = write_body(in.get(), s, head, claimed, n.bin, form.codes); rc != 0) return rc;
      if (int rc = prepare_bl30(n, pkg, keys.stage_key, claimed); rc != 0) return rc;
      b[bl3_sig_args::kInput] = n.bin.c_str();
      if (int rc = krv_bl3_sig_file_v3(b, nullptr); rc != 0) return rc;
      continue;
    }
    // A BL3x stage is signed (and encrypted) straight from the input, behind its ExtHdr.
    b[bl3_sig_args::kInput] = input;
    b[bl3_sig_args::kKrvUserKey] = pkg;
    b[bl3_sig_args::kAes] = aes;
    const Bl3StageSpan body{in.get(), static_cast<long long>(s.body), s.length, head};
    if (int rc = krv_bl3_sig_span_v3(b, body, &keys.bl3); rc != 0) return rc;
  }

  std::string usb_enc;
  if (int rc = usb_bl2_step(in.get(), input, *in_size, pkg, keys.stage_key, claimed, form.codes, usb_enc);
      rc != 0)
    return rc;
  if (!usb_enc.empty()) make[boot_make_args_v3::kUsbBl2] = usb_enc.c_str();
  make[boot_make_args_v3::kAes] = aes;
  in.reset();
  make[boot_make_args_v3::kInput] = input;
  return krv_boot_make_file_v3(make);
}

// ---- v2

// Fixed names: "%s.bl2.bin" and its ".sig", ".sig.enc"; "%s.fip.enc", "%s.fip"; per stage
// "%s.%s" (input, stage) with ".bin", ".bin.enc", ".bin.enc.sig".
struct V2Names {
  std::string bl2_bin, bl2_sig, bl2_enc, fip_enc, fip;
  struct Stage {
    std::string copy, bin, enc, sig;
  };
  std::array<Stage, kStageCount> stages;

  std::vector<std::string> all() const {
    std::vector<std::string> v{bl2_bin, bl2_sig, bl2_enc, fip_enc, fip};
    for (const Stage& s : stages) v.insert(v.end(), {s.copy, s.bin, s.enc, s.sig});
    return v;
  }
};

std::optional<V2Names> v2_names(const char* u) {
  V2Names n;
  auto a = derived_name("%s.bl2.bin", u);
  auto b = derived_name("%s.bl2.bin.sig", u);
  auto c = derived_name("%s.bl2.bin.sig.enc", u);
  auto d = derived_name("%s.fip.enc", u);
  auto e = derived_name("%s.fip", u);
  if (!a || !b || !c || !d || !e) return std::nullopt;
  n.bl2_bin = *a, n.bl2_sig = *b, n.bl2_enc = *c, n.fip_enc = *d, n.fip = *e;
  for (size_t i = 0; i < kStageCount; ++i) {
    auto s = derived_name("%s.%s", u, kStages[i].name);
    auto sb = derived_name("%s.%s.bin", u, kStages[i].name);
    auto se = derived_name("%s.%s.bin.enc", u, kStages[i].name);
    auto ss = derived_name("%s.%s.bin.enc.sig", u, kStages[i].name);
    if (!s || !sb || !se || !ss) return std::nullopt;
    n.stages[i] = {*s, *sb, *se, *ss};
  }
  return n;
}

int road_v2(const BootSigArgs& items, const std::string& output, Claimed& claimed, const RoadForm& form,
            RunKeys& keys) {
  const char* input = slot(items, args::kInput);
  const char* pkg = slot(items, args::kKrvUserKey);
  const char* aes = slot(items, args::kAesKey);
  const bool enable = aes && std::strcmp(aes, "enable") == 0;

  std::optional<V2Names> names = v2_names(input);
  if (!names) return form.codes.name_too_long;
  std::vector<std::string> all = names->all();
  if (std::find(all.begin(), all.end(), output) != all.end()) return form.codes.same_file;
  switch (claimed.claim(all)) {
    case Claimed::Result::kOk: break;
    case Claimed::Result::kTaken: return boot_sig_v2_code::kTempTaken;
    case Claimed::Result::kFailed: return krv_file_copy(nullptr, nullptr, kBl2Span);
  }

  FilePtr in = open_input(input);
  std::optional<long long> in_size = file_size(input);
  if (!in_size) in.reset();  // copied as a missing input below
  if (int rc = take_bl2_and_header(in.get(), claimed, {names->bl2_bin, names->bl2_sig, names->bl2_enc},
                                   names->fip_enc, pkg, enable, form, keys.stage_key);
      rc != 0)
    return rc;
  // The stored header is a control-block file in the clear: decrypted, then grown to 16 KiB.
  StageEncArgs dec(kEncCompress + 1, nullptr);
  dec[0] = names->fip_enc.c_str();
  dec[1] = names->fip.c_str();
  if (int rc = krv_dec_bl3_file(dec); rc != 0) return rc;
  if (int rc = krv_file_boom(names->fip.c_str(), kHdrSpan, 0); rc != 0) return rc;
  std::vector<uint8_t> tpl;
  if (int rc = read_template(names->fip, tpl, form.codes); rc != 0) return rc;

  BootMakeArgs make(boot_make_args::kSlotCount, nullptr);
  make[boot_make_args::kBl2] = names->bl2_enc.c_str();
  make[boot_make_args::kOutput] = output.c_str();
  make[boot_make_args::kKeyPkg] = pkg ? pkg : slot(items, args::kUserKey);
  make[boot_make_args::kTemplate] = names->fip.c_str();

  std::vector<StageEntry> stages;
  if (int rc = collect_stages(tpl, form, *in_size, stages); rc != 0) return rc;
  for (const StageEntry& s : stages) {
    const V2Names::Stage& n = names->stages[stage_index(s.kind)];
    make[static_cast<size_t>(s.kind->v2_slot)] = n.sig.c_str();
    if (int rc = write_body(in.get(), s, {}, claimed, n.copy, form.codes); rc != 0) return rc;
    StageEncArgs d(kEncCompress + 1, nullptr);
    d[0] = n.copy.c_str();
    d[1] = n.bin.c_str();
    if (int rc = krv_dec_bl3_file(d); rc != 0) return rc;
    StageEncArgs e(kEncCompress + 1, nullptr);
    e[kEncInput] = n.bin.c_str();
    e[kEncOutput] = n.enc.c_str();
    if (int rc = krv_bl3_enc_file(e); rc != 0) return rc;
    Bl3SigArgs b(bl3_sig_args::kSlotCount, nullptr);
    b[bl3_sig_args::kInput] = n.enc.c_str();
    b[bl3_sig_args::kKrvUserKey] = pkg;
    b[bl3_sig_args::kOutput] = n.sig.c_str();
    if (int rc = krv_bl3_sig_file(b, keys.bl3); rc != 0) return rc;
  }

  std::string usb_enc;
  if (int rc = usb_bl2_step(in.get(), input, *in_size, pkg, keys.stage_key, claimed, form.codes, usb_enc);
      rc != 0)
    return rc;
  if (!usb_enc.empty()) make[boot_make_args::kUsbBl2] = usb_enc.c_str();
  in.reset();
  return krv_boot_make_file(make);
}

// The longest names: the BL30 encryption temporary (v3), the encrypted USB BL2 (v2).
constexpr RoadForm kV3Road = {
    .blob_form = 1,
    .longest_fmt = "%s.bl30.%d.bin.r40.sig.enc",
    .bl2_signer = krv_bl2_sig_file_v3,
    .toc = fip_hdr_v3::kTocEntries,
    .toc_count = fip_hdr_v3::kStageCount,
    .with_skip = true,
    .check_input = check_input_ddr,
    .codes = {.name_too_long = boot_sig_code::kNameTooLong,
              .same_file = boot_sig_code::kSameFile,
              .stage_range = boot_sig_code::kStageRange,
              .header_read = boot_sig_code::kHeaderRead,
              .temp_write = boot_sig_code::kTempWrite,
              .stage_twice = boot_sig_code::kStageTwice,
              .usb_short_hdr = boot_sig_code::kUsbShortHdr,
              .usb_bad_block = boot_sig_code::kUsbBadBlock},
};
constexpr RoadForm kV2Road = {
    .blob_form = 0,
    .longest_fmt = "%s.usb.bl2.%d.sig.enc",
    .bl2_signer = krv_bl2_sig_file,
    .toc = fip_hdr_v2::kTocEntries,
    .toc_count = fip_hdr_v2::kTocCount,
    .with_skip = false,
    .check_input = nullptr,
    .codes = {.name_too_long = boot_sig_v2_code::kNameTooLong,
              .same_file = boot_sig_v2_code::kSameFile,
              .stage_range = boot_sig_v2_code::kStageRange,
              .header_read = boot_sig_v2_code::kHeaderRead,
              .temp_write = boot_sig_v2_code::kTempWrite,
              .stage_twice = boot_sig_v2_code::kStageTwice,
              .usb_short_hdr = boot_sig_v2_code::kUsbShortHdr,
              .usb_bad_block = boot_sig_v2_code::kUsbBadBlock},
};

using Road = int (*)(const BootSigArgs&, const std::string&, Claimed&, const RoadForm&, RunKeys&);

// The outer road: the checks before anything is created (paths, key package, the form's input
// check), the package's keys loaded once, then the road's own steps, then the removal of every
// temporary (the Claimed set) whatever the steps did.
int run_road(const BootSigArgs& items, const RoadForm& form, Road road) {
  const char* input = slot(items, args::kInput);
  const char* pkg = slot(items, args::kKrvUserKey);
  if (!input) {
    int rc = krv_key_blob_check(pkg, form.blob_form);
    return rc != 0 ? rc : krv_file_copy(nullptr, nullptr, kBl2Span);
  }
  std::optional<std::string> output = output_path(items);
  if (!output) return form.codes.name_too_long;
  if (int rc = check_paths(items, form, *output); rc != 0) return rc;
  Claimed claimed;
  try {
    if (int rc = krv_key_blob_check(pkg, form.blob_form); rc != 0) return rc;
    if (form.check_input) {
      if (int rc = form.check_input(input); rc != 0) return rc;
    }
    RunKeys keys(pkg);
    return road(items, *output, claimed, form, keys);
  } catch (const std::bad_alloc&) {
    return form.codes.temp_write;
  }
}

BootSigArgs parse_boot_sig_options(int argc, char** argv) {
  BootSigArgs v = parse_options(argc, argv, args::kOptionNames);
  v.resize(args::kSlotCount, nullptr);
  return v;
}

// The codes of a handler's checks.
struct OptionCodes {
  int few_args;  // too few arguments
  int bad;       // a key package without the input beside it, or a named file that does not exist
  int no_input;
};

// The handler checks of both commands, with their codes.
int check_options(int argc, char** argv, const OptionCodes& c, BootSigArgs& v) {
  const int words = argument_count(argc, argv, args::kOptionNames);
  if (words <= 3) return c.few_args;
  v = parse_boot_sig_options(argc, argv);
  if (v[args::kKrvUserKey] && words <= 5) return c.bad;
  for (size_t i : {args::kInput, args::kKrvUserKey, args::kUserKey, args::kRootKeymax}) {
    if (v[i] && !input_present(v[i])) {
      std::printf("krv log: error! Illegal [%s] %s\n", args::kOptionNames[i], v[i]);
      return c.bad;
    }
  }
  if (!v[args::kInput]) {
    std::puts("krv log: error! Please set input first!");
    return c.no_input;
  }
  return 0;
}

}  // namespace

int krv_boot_sig_file_v3(const BootSigArgs& items) { return run_road(items, kV3Road, road_v3); }

int krv_boot_sig_file(const BootSigArgs& items) { return run_road(items, kV2Road, road_v2); }

int krv_boot_sig_v3(int argc, char** argv) {
  namespace code = boot_sig_cmd_code;
  BootSigArgs v;
  constexpr OptionCodes kCodes = {
      .few_args = code::kSig3FewArgs, .bad = code::kSig3BadOption, .no_input = code::kSig3NoInput};
  if (int rc = check_options(argc, argv, kCodes, v); rc != 0) return rc;
  return krv_boot_sig_file_v3(v);
}

int krv_boot_sig(int argc, char** argv) {
  namespace code = boot_sig_cmd_code;
  BootSigArgs v;
  constexpr OptionCodes kCodes = {
      .few_args = code::kSigFewArgs, .bad = code::kSigBadOption, .no_input = code::kSigBadOption};
  if (int rc = check_options(argc, argv, kCodes, v); rc != 0) return rc;
  return krv_boot_sig_v3(argc, argv);
}
