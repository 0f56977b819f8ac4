#include "android/img_sig.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "android/android_boot_hdr.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/upgrade_sig.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"

using namespace krv;
namespace boot = android_boot_hdr;
namespace code = img_sig_code;
namespace desc = secu_seg_desc;

namespace {

// Option vector of "imgsig": the three options and a spare slot that nothing sets or reads.
enum ImgSigSlot : size_t { kInput = 0, kKrvUserKey = 1, kOutput = 2, kSpare = 3, kSlotCount = 4 };
static_assert(kSpare == std::size(img_sig_args::kOptionNames));

// The header version is looked for in this many leading bytes.
constexpr size_t kVersionProbe = 608;

constexpr const char* kSegmentNames[secu_img_hdr::kSegments] = {"kernel", "ramdisk", "second"};

// What the two forms do differently: their codes, where the secure header and the signature go,
// how many leading bytes are rewritten at the end, whether segments use the package's AES key.
struct Form {
  bool second_page;
  int no_key;
  int key_missing;
  int input_bad;
  int open_failed;
  int no_magic;
  int secured;
  int sign_failed;
  size_t hdr_at;
  size_t sig_at;
  size_t head_size;
};

constexpr Form kFirstPage = {.second_page = false,
                             .no_key = code::first_page::kBadArgs,
                             .key_missing = code::first_page::kBadArgs,
                             .input_bad = code::first_page::kBadArgs,
                             .open_failed = code::first_page::kOpenFailed,
                             .no_magic = code::first_page::kNoMagic,
                             .secured = code::first_page::kSecured,
                             .sign_failed = code::first_page::kSignFailed,
                             .hdr_at = secu_img::kFirstPageHdr,
                             .sig_at = secu_img::kFirstPageSig,
                             .head_size = secu_img::kFirstPageSize};
constexpr Form kSecondPage = {.second_page = true,
                              .no_key = code::second_page::kNoKey,
                              .key_missing = code::second_page::kKeyMissing,
                              .input_bad = code::second_page::kInputBad,
                              .open_failed = code::second_page::kOpenFailed,
                              .no_magic = code::second_page::kNoMagic,
                              .secured = code::second_page::kSecured,
                              .sign_failed = code::second_page::kSignFailed,
                              .hdr_at = secu_img::kSecondPageHdr,
                              .sig_at = secu_img::kSecondPageSig,
                              .head_size = secu_img::kSecondPageSize};

struct Segment {
  uint32_t input_size = 0;
  uint64_t input_offset = 0;
  uint32_t processed = 0;
  std::array<uint8_t, desc::kKeyDigestSize> key_digest{};
  // In the run's work folder: "<index>", its ".enc" and that one's ".sig".
  std::string copy_name, enc_name, sig_name;
};

using Segments = std::array<Segment, secu_img_hdr::kSegments>;

// The longest name of the run's work files: the last segment's signed file in the work folder,
// and the room the stage signer needs for its own temporary beside it.
bool work_names_fit(const char* input) {
  std::optional<std::string> sig = derived_name("%s.XXXXXX/%zu.enc.sig", input,
                                                secu_img_hdr::kSegments - 1);
  return sig && sig->size() + kBl3SigTempExtra < 256;
}

void name_segments(const TempFolder& folder, Segments& segs) {
  for (size_t i = 0; i < segs.size(); ++i) {
    segs[i].copy_name = folder.file(std::to_string(i));
    segs[i].enc_name = segs[i].copy_name + ".enc";
    segs[i].sig_name = segs[i].enc_name + ".sig";
  }
}

// The input layout with 2048-byte pages: each segment starts at the previous one's offset plus
// its size rounded up to a page, also behind an absent one. Every present segment must lie
// within the file, so that no size field is trusted beyond the bytes that are really there.
int lay_out(const char* input, std::span<const uint8_t> page, uint64_t file_len, Segments& segs) {
  uint64_t off = secu_img::kSegmentStart;
  for (size_t i = 0; i < segs.size(); ++i) {
    Segment& s = segs[i];
    s.input_size = load_le32(page, boot::kSegmentSizes[i]);
    s.input_offset = off;
    if (s.input_size != 0) {
      const uint64_t end = off + s.input_size;
      if (end > file_len) {
        std::printf("krv log: error! %s size 0x%x at 0x%llx reaches beyond the end of [%s]\n",
                    kSegmentNames[i], s.input_size, static_cast<unsigned long long>(off), input);
        return code::kSegmentBounds;
      }
      if (end > secu_img::kMaxImage) {
        std::printf("krv log: error! %s of [%s] ends beyond 0x%zx, too large\n", kSegmentNames[i],
                    input, secu_img::kMaxImage);
        return code::kSegmentBounds;
      }
    }
    off += round_up(s.input_size, secu_img::kSegmentAlign);
  }
  return 0;
}

// Header versions 1 and 2 may add a recovery DTBO, version 2 a DTB, behind the second stage.
// The secure layout has no place for them: an image signed without them would declare parts
// that are not there.
int refuse_unsecured_parts(const char* input, std::span<const uint8_t> page, uint32_t version) {
  struct Part {
    uint32_t from_version;
    size_t size_field;
    const char* name;
  };
  constexpr Part kParts[] = {{1, boot::kRecoveryDtboSize, "recovery DTBO"},
                             {2, boot::kDtbSize, "DTB"}};
  for (const Part& p : kParts) {
    const uint32_t size = version >= p.from_version ? load_le32(page, p.size_field) : 0;
    if (size != 0) {
      std::printf("krv log: error! [%s] holds a %s of %u bytes: the secure image carries the "
                  "kernel, ramdisk and second stage only\n",
                  input, p.name, size);
      return code::kUnsecuredPart;
    }
  }
  return 0;
}

// Codes with which the file services and the stage workers report a file of theirs that could
// not be written, grown or created (a full disk, a file-size limit, an I/O error), among them the
// control-block encryption's output that cannot be created, grown or updated. The segment's bytes
// are not at fault then: leaving it out would pass an image without it for secured.
bool work_file_failed(int rc) {
  return rc == file_code::kWriteFailed || rc == bl3_enc_code::kOutputOpen || rc == bl3_enc_code::kPad ||
         rc == bl3_enc_code::kOutputWrite || rc == bl3_sig_code::kTempWrite ||
         rc == bl3_sig_code::kOutputWrite;
}

// Encrypts and signs one segment by way of its three temporaries and appends the processed
// segment to the output. A segment that cannot be processed ends the run: an image without it
// would pass for secured, its header declaring a part that is not there.
int process_segment(const Form& form, const char* pkg, Bl3SigKey& key, FILE* in, Segment& seg,
                    OutputFile& out) {
  // The workers write their files by name; the names lie in the run's own folder, and each is
  // taken here first, so that it goes whatever happens.
  TempFile copy, enc, sig;
  for (auto [temp, name] : {std::pair{&copy, &seg.copy_name}, std::pair{&enc, &seg.enc_name},
                            std::pair{&sig, &seg.sig_name}}) {
    if (!temp->create(*name, Secrecy::kSecret)) {
      std::printf("krv log: error! cannot create temporary [%s]\n", name->c_str());
      return code::kTempCreate;
    }
  }
  enc.close();
  sig.close();

  // The first failing step's code.
  constexpr int kNotCopied = -1;  // the segment cannot be read, or its encrypted file measured
  const uint64_t padded = round_up(seg.input_size, secu_img::kCopyAlign);
  int rc = ::fseeko(in, static_cast<off_t>(seg.input_offset), SEEK_SET) == 0
               ? krv_file_copy(in, copy.get(), static_cast<int>(seg.input_size))
               : kNotCopied;
  if (rc == 0 && padded != seg.input_size) {
    rc = krv_file_pad(copy.get(), static_cast<int>(padded - seg.input_size), 0);
  }
  if (!copy.close() && rc == 0) rc = file_code::kWriteFailed;
  if (rc == 0) {
    StageEncArgs enc_args = {seg.copy_name.c_str(), form.second_page ? nullptr : pkg,
                             seg.enc_name.c_str(), nullptr, nullptr};
    rc = krv_bl3_enc_file(enc_args);
  }
  if (rc == 0) {
    std::optional<long long> n = file_size(seg.enc_name.c_str());
    rc = !n ? kNotCopied
            : krv_file_boom(seg.enc_name.c_str(),
                            static_cast<int>(round_up(static_cast<uint64_t>(*n),
                                                      secu_img::kSegmentAlign)),
                            0);
  }
  if (rc == 0) {
    Bl3SigArgs sig_args(bl3_sig_args::kSlotCount, nullptr);
    sig_args[bl3_sig_args::kInput] = seg.enc_name.c_str();
    sig_args[bl3_sig_args::kUserKey] = pkg;
    sig_args[bl3_sig_args::kOutput] = seg.sig_name.c_str();
    rc = krv_bl3_sig_file(sig_args, key);
  }
  if (work_file_failed(rc)) {
    std::printf("krv log: error! cannot write the temporary files of [%s]\n",
                seg.copy_name.c_str());
    return rc;
  }
  auto not_processed = [&seg] {
    std::printf("krv log : why not process file %s\n", seg.enc_name.c_str());
    return code::kNotProcessed;
  };
  constexpr long long kHead = static_cast<long long>(signed_stage_file::kCtrlBlk);
  std::optional<long long> sig_size = rc == 0 ? file_size(seg.sig_name.c_str()) : std::nullopt;
  // A stage whose control block carried a load header gets it in front of the key area: its
  // length is no longer a whole number of sectors past the area, and it is no segment.
  if (!sig_size || *sig_size <= kHead || (*sig_size - kHead) % 512 != 0) return not_processed();

  FilePtr signed_file = open_input(seg.sig_name.c_str());
  std::array<uint8_t, pub_key_rec::kSize> rec;
  if (!signed_file ||
      std::fseek(signed_file.get(), static_cast<long>(stage_key_area::kPubKeyRec), SEEK_SET) != 0 ||
      std::fread(rec.data(), 1, rec.size(), signed_file.get()) != rec.size() ||
      std::fseek(signed_file.get(), static_cast<long>(kHead), SEEK_SET) != 0) {
    return not_processed();
  }
  const long long processed = *sig_size - kHead;
  if (krv_file_copy(signed_file.get(), out.get(), static_cast<int>(processed)) != 0) {
    out.set_failed();
    return code::kOutputWrite;
  }
  seg.processed = static_cast<uint32_t>(processed);
  std::memcpy(seg.key_digest.data(), rec.data() + pub_key_rec::kDigest, seg.key_digest.size());
  return 0;
}

// The secure header with its descriptors, and the processed sizes in the Android header.
void fill_secure_header(const Form& form, std::span<uint8_t> head, const Segments& segs) {
  std::span<uint8_t> sh = head.subspan(form.hdr_at, secu_img_hdr::kSize);
  store_text(sh, secu_img_hdr::kMagic, secu_img_hdr::kMagicText);
  store_le32(sh, secu_img_hdr::kVersion, secu_img_hdr::kVersionValue);
  uint32_t count = secu_img_hdr::kSegments;
  if (!form.second_page) {
    for (size_t i = 1; i < segs.size(); ++i) count -= segs[i].input_size == 0 ? 1 : 0;
  }
  store_le32(sh, secu_img_hdr::kSegCount, count);
  make_time_id(sh.subspan(secu_img_hdr::kTimeId, time_id::kSize));

  const uint32_t page_size = load_le32(head, boot::kPageSize);
  uint64_t off = secu_img::kSegmentStart;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    store_le32(head, boot::kSegmentSizes[i], s.processed);
    if (s.input_size != 0) {
      std::span<uint8_t> d = sh.subspan(secu_img_hdr::kDesc + i * desc::kSize, desc::kSize);
      std::fill(d.begin(), d.end(), 0);
      store_le32(d, desc::kOffset, static_cast<uint32_t>(off));
      store_le32(d, desc::kInputSize, s.input_size);
      store_le32(d, desc::kProcessedSize, s.processed);
      store_le32(d, desc::kPageSize, page_size);
      store_le32(d, desc::kProcessedSize2, s.processed);
      std::memcpy(d.data() + desc::kKeyDigest, s.key_digest.data(), s.key_digest.size());
    }
    off += round_up(s.processed, secu_img::kSegmentAlign);
  }
}

// The package's RSA key, loaded and tried on a digest before anything is created: a key that
// cannot sign fails the run as the key's failure, not as its first segment's. Its signature must
// fit the signed area, which ends where the segments begin.
bool load_signing_key(const char* pkg, RsaCtx& key) {
  if (krv_pq_load_rsa_key_file(&key.ctx, pkg) != 0) return false;
  const size_t k = rsa_len(&key.ctx);
  if (k == 0 || k > secu_img::kMaxKeyLen) return false;
  const uint8_t digest[crypto::kSha256Size] = {};
  std::array<uint8_t, secu_img::kMaxKeyLen> sig;
  if (int rc = rsa_pkcs1_sign_checked(&key.ctx, digest, sig.data()); rc != 0) {
    if (rc == kErrBadSignature) krv_print_bad_signing_key(pkg);
    return false;
  }
  return true;
}

// Signs the SHA-256 of head[0, sig_at) with the package's RSA key into sig_at and fills the rest
// of the signed area with random bytes.
bool sign_head(const Form& form, const char* pkg, mbedtls_rsa_context* key,
               std::span<uint8_t> head) {
  uint8_t digest[crypto::kSha256Size];
  if (!crypto::sha256(head.first(form.sig_at), digest)) return false;
  if (int rc = rsa_pkcs1_sign_checked(key, digest, head.data() + form.sig_at); rc != 0) {
    if (rc == kErrBadSignature) krv_print_bad_signing_key(pkg);
    return false;
  }
  const size_t filled = form.sig_at + rsa_len(key);
  if (filled < form.head_size) fill_filler(head.subspan(filled, form.head_size - filled));
  return true;
}

bool write_at(FILE* f, off_t off, std::span<const uint8_t> bytes) {
  return ::fseeko(f, off, SEEK_SET) == 0 &&
         std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

// The head goes over the output's first bytes. In the second-page form the secure page takes
// the place of the processed segments' first 2048 bytes, which move to the end.
bool finish_output(const Form& form, std::span<const uint8_t> head, FILE* f) {
  if (!form.second_page) return write_at(f, 0, head);
  std::vector<uint8_t> back(secu_img::kSecondPageSize, 0);
  if (std::fflush(f) != 0 || ::fseeko(f, 0, SEEK_SET) != 0) return false;
  size_t got = std::fread(back.data(), 1, back.size(), f);
  if (got < back.size() && std::ferror(f)) return false;
  return write_at(f, 0, head) &&
         ::fseeko(f, 0, SEEK_END) == 0 &&
         std::fwrite(back.data() + boot::kPage, 1, back.size() - boot::kPage, f) ==
             back.size() - boot::kPage;
}

// The key package and the input must be regular files; the two forms word it differently.
int check_inputs(const Form& form, const char* input, const char* pkg) {
  if (!pkg) return form.no_key;
  if (input_refused(pkg)) {
    std::printf("krv log: error! Illegal key [%s]\n", pkg);
    return form.key_missing;
  }
  if (form.second_page) {
    if (input_refused(input)) {
      std::printf("krv log: error! Illegal image [%s]\n", shown(input));
      return form.input_bad;
    }
  } else {
    if (!input) {
      std::puts("krv log: error! Please set input first!");
      return form.input_bad;
    }
    if (input_refused(input)) {
      std::printf("krv log: error! Illegal [%s] %s\n", "input", input);
      return form.input_bad;
    }
  }
  return 0;
}

// The output's name (given, or derived from the input); every work name must fit as well.
int name_output(const char* input, const char* given, std::string& output) {
  if (given) {
    output = given;
  } else if (std::optional<std::string> name = derived_name("%s%s", input, ".encrypt")) {
    output = *name;
  } else {
    std::printf("krv log: error! names derived from [%s] do not fit 256 bytes\n", input);
    return code::kNameTooLong;
  }
  if (!work_names_fit(input)) {
    std::printf("krv log: error! names derived from [%s] do not fit 256 bytes\n", input);
    return code::kNameTooLong;
  }
  return 0;
}

// Reads the input's header page into head and checks it: magic, not yet secured, header version,
// page size, no part the layout cannot carry, segments within the file, and in the first-page
// form the bytes the secure header and signature take free.
int read_head(const Form& form, const char* input, FILE* in, std::vector<uint8_t>& head,
              Segments& segs) {
  struct stat st;
  if (::fstat(fileno(in), &st) != 0) return form.open_failed;
  const uint64_t file_len = static_cast<uint64_t>(st.st_size);

  // The second-page form reads the input's second page only to see whether it is secured.
  std::array<uint8_t, secu_img::kSecondPageSize> input_head{};
  size_t got = std::fread(input_head.data(), 1, input_head.size(), in);
  if (got < input_head.size() && std::ferror(in)) return form.open_failed;
  head.assign(form.head_size, 0);
  std::memcpy(head.data(), input_head.data(), boot::kPage);

  if (!text_at(head, boot::kMagic, boot::kMagicText)) return form.no_magic;
  if (text_at(input_head, form.hdr_at, secu_img_hdr::kMagicText)) return form.secured;
  const uint32_t version = load_le32(head, boot::kHeaderVersion);
  if (version > boot::kMaxHeaderVersion) {
    std::printf("krv log: error! boot image header version %u is not supported, only 0, 1 and 2\n",
                version);
    return code::kHeaderVersion;
  }
  const uint32_t page_size = load_le32(head, boot::kPageSize);
  if (page_size != boot::kPage) {
    std::printf("krv log: error! page size %u is not supported, only 2048\n", page_size);
    return code::kPageSize;
  }
  if (int rc = refuse_unsecured_parts(input, head, version); rc != 0) return rc;
  if (int rc = lay_out(input, head, file_len, segs); rc != 0) return rc;
  if (!form.second_page) {
    // The secure header goes over the tail of the command line's second part: a command line
    // that reaches there would be cut without a word.
    if (!std::all_of(head.begin() + form.hdr_at, head.begin() + form.hdr_at + secu_img_hdr::kSize,
                     [](uint8_t b) { return b == 0; })) {
      std::printf("krv log: error! the kernel command line of [%s] reaches into bytes 0x%zx..0x%zx "
                  "of its header page, where the secure header goes\n",
                  input, form.hdr_at, form.hdr_at + secu_img_hdr::kSize - 1);
      return code::kCmdlineInHdr;
    }
    // The first page's signature area comes from the input: it must be free.
    if (!std::all_of(head.begin() + form.sig_at, head.begin() + form.head_size,
                     [](uint8_t b) { return b == 0; })) {
      return code::kSigAreaUsed;
    }
  }
  return 0;
}

// Writes the secured image to out: the header page, the processed segments, then the signed head
// and the upgrade block; the caller commits.
int write_image(const Form& form, const char* input, const char* pkg, RsaCtx& head_key, FilePtr& in,
                std::vector<uint8_t>& head, Segments& segs, OutputFile& out) {
  // The segments' work files lie in a folder of this run: owner-only, and out of the way of any
  // other run on the same input.
  TempFolder work;
  if (!work.create(input)) {
    std::printf("krv log: error! cannot create a work folder beside [%s]: %s\n", input,
                std::strerror(errno));
    return code::kTempCreate;
  }
  name_segments(work, segs);

  if (!out.write(head.data(), boot::kPage)) return code::kOutputWrite;
  // Every segment is signed with the package's key, loaded once for all of them.
  Bl3SigKey key;
  krv_bl3_sig_key_load(pkg, key);
  for (Segment& s : segs) {
    if (s.input_size == 0) continue;
    if (int rc = process_segment(form, pkg, key, in.get(), s, out); rc != 0) return rc;
  }
  in.reset();

  fill_secure_header(form, head, segs);
  if (!sign_head(form, pkg, &head_key.ctx, head)) return form.sign_failed;
  if (!finish_output(form, head, out.get())) {
    out.set_failed();
    return code::kOutputWrite;
  }
  if (!out.close_staging()) return code::kOutputWrite;
  // The block is appended to the staged image. An image without it would be refused as an
  // upgrade: a block that cannot be appended fails the run like any other step.
  return krv_upgrade_sig_file({out.staging_path().c_str(), pkg, nullptr});
}

int img_sig(const Form& form, const OptionVector& opts) {
  const char* input = slot(opts, kInput);
  const char* pkg = slot(opts, kKrvUserKey);
  if (int rc = check_inputs(form, input, pkg); rc != 0) return rc;
  // Every name is known to fit before anything is created.
  std::string output;
  if (int rc = name_output(input, slot(opts, kOutput), output); rc != 0) return rc;

  FilePtr in = open_input(input);
  if (!in) return form.open_failed;
  std::vector<uint8_t> head;
  Segments segs;
  if (int rc = read_head(form, input, in.get(), head, segs); rc != 0) return rc;

  RsaCtx head_key;
  if (!load_signing_key(pkg, head_key)) return form.sign_failed;

  OutputFile out;
  switch (out.open(output.c_str(), Secrecy::kPublic, {input, pkg})) {
    case OutputStatus::kOk: break;
    case OutputStatus::kIsInput:
      std::printf("krv log: error! Illegal [%s] %s\n", "output", output.c_str());
      return code::kSameFile;
    default: return form.open_failed;
  }
  if (int rc = write_image(form, input, pkg, head_key, in, head, segs, out); rc != 0) return rc;
  if (!out.commit()) {
    std::printf("krv log: error! cannot write [%s]\n", output.c_str());
    return code::kOutputWrite;
  }
  return 0;
}

OptionVector img_sig_options(int argc, char** argv) {
  OptionVector opts = parse_options(argc, argv, img_sig_args::kOptionNames);
  opts.resize(kSlotCount, nullptr);
  return opts;
}

}  // namespace

int is_android_9_img(const char* path) {
  if (!path || !*path) return 0;
  FilePtr f = open_input(path);
  if (!f) return 0;
  std::array<uint8_t, kVersionProbe> head{};
  size_t got = std::fread(head.data(), 1, head.size(), f.get());
  (void)got;  // missing bytes read as zero
  const uint32_t version = load_le32(head, boot::kHeaderVersion);
  return version == 1 || version == 2 ? 1 : 0;
}

int krv_img_sig(int argc, char** argv) {
  OptionVector opts = img_sig_options(argc, argv);
  if (is_android_9_img(opts[kInput]) == 1) return krv_img_sig_android9(argc, argv);
  return img_sig(kFirstPage, opts);
}

int krv_img_sig_android9(int argc, char** argv) {
  return img_sig(kSecondPage, img_sig_options(argc, argv));
}
