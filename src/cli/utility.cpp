#include "cli/utility.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "android/android_boot_hdr.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/hex_dump.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"

namespace {

// Hashes `len` bytes from the current position of `in` in fixed chunks, so that a large kernel
// needs no buffer of its own size. False on a short read or a library failure.
bool sha256_stream(FILE* in, uint64_t len, uint8_t digest[32]) {
  krv::crypto::Sha256 sha;
  bool ok = true;
  std::vector<uint8_t> chunk(64 * 1024);
  while (ok && len > 0) {
    size_t want = len < chunk.size() ? static_cast<size_t>(len) : chunk.size();
    ok = std::fread(chunk.data(), 1, want, in) == want &&
         sha.update(std::span<const uint8_t>(chunk).first(want));
    len -= want;
  }
  ok = ok && sha.finish(digest);
  return ok;
}

struct Section {
  const char* name;
  uint32_t size;
  uint32_t padding;  // bytes skipped after the section to reach the next page
};

// Checks the layout the header declares against the bytes the file really holds, before anything
// is printed or created: a header is untrusted input, and an oversized field must not turn into
// a huge allocation or a digest of bytes that are not there.
bool check_layout(const char* path, const Section (&sections)[3], uint32_t page_size,
                  uint64_t file_len) {
  if (file_len < android_boot_hdr::kPage) {
    std::printf("krv log : error! [%s] is shorter than its 2048-byte header page\n", path);
    return false;
  }
  if (page_size != android_boot_hdr::kPage) {
    std::printf("krv log : error! page_size %u of [%s] is not supported, only 2048\n", page_size,
                path);
    return false;
  }
  uint64_t off = android_boot_hdr::kPage;
  for (const Section& s : sections) {
    if (s.size > file_len - off) {
      std::printf("krv log : error! %s size 0x%x of [%s] reaches beyond the end of the file\n",
                  s.name, s.size, path);
      return false;
    }
    off += s.size;
    // The padding after the last section present may run past the end: nothing is read there.
    off = off + s.padding < file_len ? off + s.padding : file_len;
  }
  return true;
}

// Strict decimal conversion for the numeric options of "bin2hex": anything that is not a plain
// run of digits, or does not fit an int, counts as 0 and is refused by the caller.
long long decimal_option(const char* text) {
  if (!text || !*text) return 0;
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return 0;
  }
  return v;
}

enum Bin2HexSlot { kInput, kOutput, kUsize, kBsize };
static_assert(kBsize + 1 == std::size(bin2hex_args::kOptionNames));

// Walks the units "bin2hex" would write and says whether their text stays within `limit` bytes.
// Units of a block that is not a whole number of units overlap the next block, so the text can
// be far longer than twice the input; the walk stops as soon as the limit is passed, so it takes
// at most limit / 3 steps.
bool output_within(uint64_t total, uint64_t usize, uint64_t bsize, uint64_t limit) {
  const uint64_t files = total / bsize + (total % bsize != 0 ? 1 : 0);
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < files; ++i) {
    for (uint64_t u = 0; u < bsize; u += usize) {
      // A unit whose top byte lies past L ends the output with an empty line.
      if (i * bsize + u + usize - 1 >= total) return bytes + 1 <= limit;
      bytes += 2 * usize + 1;
      if (bytes > limit) return false;
    }
  }
  return true;
}

int bin2hex(const krv::OptionVector& opt) {
  const char* input = opt[kInput];
  const char* output = opt[kOutput];
  if (!input || !output) return 4890;

  // Only a regular file has the size that seeking to its end reports (a directory claims a
  // huge one), and a FIFO would block the run.
  krv::FilePtr in = krv::open_input(input);
  if (!in) return 4890;
  if (std::fseek(in.get(), 0, SEEK_END) != 0) return 4890;
  long end = std::ftell(in.get());
  if (end < 0 || std::fseek(in.get(), 0, SEEK_SET) != 0) return 4890;
  const uint64_t data_len = static_cast<uint64_t>(end);

  uint64_t usize = 1;
  if (opt[kUsize]) {
    long long v = decimal_option(opt[kUsize]);
    if (v < 1) return 4890;
    usize = static_cast<uint64_t>(v);
  }
  // L: the input rounded up to whole units; the bytes the rounding adds read as zero.
  uint64_t total = data_len;
  if (usize > 1) total = (data_len + usize - 1) / usize * usize;
  uint64_t bsize = total;
  if (opt[kBsize]) {
    long long v = decimal_option(opt[kBsize]);
    if (v < 1) return 4890;
    bsize = static_cast<uint64_t>(v);
  }
  if (total == 0) return 0;
  // A unit and block size chosen by mistake can turn a small input into gigabytes of text.
  const uint64_t limit = 64 * data_len + (1u << 20);
  if (!output_within(total, usize, bsize, limit)) {
    std::printf("krv log : error! --usize %llu --bsize %llu would write more than %llu bytes of "
                "text for the %llu bytes of [%s]\n",
                static_cast<unsigned long long>(usize), static_cast<unsigned long long>(bsize),
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(data_len),
                input);
    return 4890;
  }

  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(data_len));
  } catch (const std::bad_alloc&) {
    return 4890;
  }
  if (std::fread(data.data(), 1, data.size(), in.get()) != data.size()) return 4890;
  in.reset();

  static const char kDigits[] = "0123456789abcdef";
  const uint64_t files = total / bsize + (total % bsize != 0 ? 1 : 0);
  constexpr size_t kLineBuffer = 64 * 1024;
  std::string line;
  line.reserve(kLineBuffer + 2);
  bool ended = false;
  // Every text file replaces what stands at its name only when all of them were written.
  std::vector<krv::OutputFile> outputs;
  for (uint64_t i = 0; i < files && !ended; ++i) {
    auto name = krv::derived_name("%s.%llu", output, static_cast<unsigned long long>(i));
    if (!name) {
      std::printf("krv log : error! output name [%s.%llu] is too long\n", output,
                  static_cast<unsigned long long>(i));
      return 4890;
    }
    // The input is read already, but a text file over it would still destroy it.
    krv::OutputFile& out = outputs.emplace_back();
    if (krv::OutputStatus st = out.open(name->c_str(), krv::Secrecy::kPublic, {input});
        st != krv::OutputStatus::kOk) {
      std::printf("krv log : error! cannot create [%s]: %s\n", name->c_str(),
                  krv::status_reason(st).c_str());
      return 4890;
    }
    // Lines are collected in a bounded buffer: a unit may be far longer than the input.
    auto flush = [&line, &out] {
      bool ok = out.write(line.data(), line.size());
      line.clear();
      return ok;
    };
    for (uint64_t u = 0; u < bsize && !ended; u += usize) {
      // Highest-addressed byte first; a unit whose top reaches past L gives an empty line and
      // is the last one written.
      for (uint64_t k = usize; k-- > 0;) {
        uint64_t pos = i * bsize + u + k;
        if (pos >= total) {
          ended = true;
          break;
        }
        uint8_t b = pos < data_len ? data[static_cast<size_t>(pos)] : 0;
        line.push_back(kDigits[b >> 4]);
        line.push_back(kDigits[b & 0x0f]);
        if (line.size() >= kLineBuffer && !flush()) return 4890;
      }
      line.push_back('\n');
      if (line.size() >= kLineBuffer && !flush()) return 4890;
    }
    if (!flush() || !out.close_staging()) return 4890;
  }
  for (krv::OutputFile& out : outputs) {
    if (!out.commit()) return 4890;
  }
  return 0;
}

}  // namespace

int krv_sha(int argc, char** argv) {
  if (argc < 3 || !argv || !argv[2]) {
    std::printf("krv log : error! no boot image given\n");
    return -1;
  }
  const char* path = argv[2];

  krv::InputStatus status = krv::InputStatus::kOk;
  krv::FilePtr in = krv::open_input(path, &status);
  if (!in) {
    // A directory would read as a header of zeros ("page_size 0"): it is named for what it is.
    std::printf(status == krv::InputStatus::kSpecial ? "krv log : error! [%s] is not a regular file\n"
                                                     : "krv log : error! cannot open [%s]\n",
                path);
    return -1;
  }
  auto sha_name = krv::derived_name("%s.sha", path);
  if (!sha_name) {
    std::printf("krv log : error! name [%s.sha] is too long\n", path);
    return -1;
  }

  struct stat st;
  if (::fstat(fileno(in.get()), &st) != 0) return -1;
  const uint64_t file_len = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  // Only the sizes and the page size are read: "sha" looks at neither the magic nor the header
  // version.
  std::vector<uint8_t> hdr(android_boot_hdr::kPage, 0);
  size_t got = std::fread(hdr.data(), 1, hdr.size(), in.get());
  (void)got;  // a short header page is reported by the layout check below
  const uint32_t page_size = krv::load_le32(hdr, android_boot_hdr::kPageSize);
  auto padding = [page_size](uint32_t size) {
    return page_size == 0 ? 0u : (page_size - size % page_size) % page_size;
  };
  const uint32_t kernel = krv::load_le32(hdr, android_boot_hdr::kKernelSize);
  const uint32_t ramdisk = krv::load_le32(hdr, android_boot_hdr::kRamdiskSize);
  const Section sections[3] = {
      {"kernel", kernel, padding(kernel)},
      {"ramdisk", ramdisk, padding(ramdisk)},
      {"second", krv::load_le32(hdr, android_boot_hdr::kSecondSize), 0},
  };
  if (!check_layout(path, sections, page_size, file_len)) return -1;

  // The digest file is left empty, and replaces an earlier one only when the run succeeded. Over
  // the image itself (a link) it would empty the image.
  krv::OutputFile sha_file;
  switch (sha_file.open(sha_name->c_str(), krv::Secrecy::kPublic, {path})) {
    case krv::OutputStatus::kOk: break;
    case krv::OutputStatus::kIsInput:
      std::printf("krv log : error! [%s] is the image itself\n", sha_name->c_str());
      return -1;
    default:
      std::printf("krv log : error! cannot create [%s]\n", sha_name->c_str());
      return -1;
  }

  for (const Section& s : sections) {
    uint8_t digest[32];
    if (!sha256_stream(in.get(), s.size, digest)) {
      std::printf("krv log : error! cannot read the %s of [%s]\n", s.name, path);
      return -1;
    }
    std::printf("\nkrv log : sha len=0x%x ...\n", s.size);
    krv_u8_printf(digest, 32);
    if (s.padding != 0) {
      std::printf("krv log : dummy read 0x%x\n", s.padding);
      if (std::fseek(in.get(), s.padding, SEEK_CUR) != 0) return -1;
    }
  }
  return sha_file.commit() ? 0 : -1;
}

int krv_bin2hex(int argc, char** argv) {
  return bin2hex(krv::parse_options(argc, argv, bin2hex_args::kOptionNames));
}
