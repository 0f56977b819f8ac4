// "imgsig" on a 32 MiB boot image (16 MiB kernel, 16 MiB ramdisk, header version 0) with a
// 4096-bit key package, beside the sum of the primitive operations it is made of, measured in
// the same run: AES-256-CBC over the segments, SHA-256 over the segments (their control-block
// digests) and over the output (the upgrade block), the RSA private operations (two control
// blocks, the header page, the upgrade block) and the five file copies of every segment. Prints
// the ratio, then the peak resident size of the tool for 1 MiB and 16 MiB segments.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "android/img_sig.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "keys/key_package.h"
#include "keys/keymax_pkg.h"
#include "keys/rsa_key.h"

extern char** environ;

namespace {

constexpr size_t kSegment = 16u << 20;

std::string data_dir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data/";
}

std::vector<uint8_t> noise(size_t n, uint32_t x) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  krv::FilePtr f = krv::open_file(path.c_str(), "wb");
  return f && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
}

// Writes a version 0 boot image with a kernel and a ramdisk of `segment` bytes each, in pieces:
// the bench process stays small until the peak resident sizes of the tool have been taken.
bool write_boot_image(const std::string& path, size_t segment) {
  std::vector<uint8_t> hdr(2048, 0);
  std::memcpy(hdr.data(), "ANDROID!", 8);
  put_le32(hdr, 0x08, static_cast<uint32_t>(segment));
  put_le32(hdr, 0x10, static_cast<uint32_t>(segment));
  put_le32(hdr, 0x24, 2048);
  krv::FilePtr f = krv::open_file(path.c_str(), "wb");
  if (!f || std::fwrite(hdr.data(), 1, hdr.size(), f.get()) != hdr.size()) return false;
  constexpr size_t kPiece = 1u << 20;
  for (size_t done = 0; done < 2 * segment; done += kPiece) {
    std::vector<uint8_t> piece = noise(kPiece, static_cast<uint32_t>(done / kPiece + 1));
    if (std::fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size()) return false;
  }
  return true;
}

int run_handler(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return args[1] == "--keysig3"  ? krv_key_sig_v3(static_cast<int>(args.size()), argv.data())
         : args[1] == "--keybnd3" ? krv_key_bnd_v3(static_cast<int>(args.size()), argv.data())
                                  : krv_img_sig(static_cast<int>(args.size()), argv.data());
}

// The scratch folder with the key package and the two images, made once.
struct Scratch {
  std::string dir;
  Scratch() {
    const char* t = std::getenv("TMPDIR");
    dir = std::string(t && *t ? t : "/tmp") + "/krv-bench-imgsig-" + std::to_string(getpid());
    if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    const std::string d = data_dir();
    if (run_handler({"x", "--keysig3", "--rkey1", d + "root1.k2a", "--ukey1", d + "rsa4096.k4a",
                     "--skey", d + "root1.k2a", "--output", file("kmx")}) != 0 ||
        run_handler({"x", "--keybnd3", "--ukey", d + "rsa4096.k4a", "--rootkeymax", file("kmx"),
                     "--aeskey", d + "rsa4096.aes", "--output", file("pkg")}) != 0 ||
        !write_boot_image(file("boot.img"), kSegment) ||
        !write_boot_image(file("small.img"), 1u << 20)) {
      std::abort();
    }
  }
  ~Scratch() {
    for (const char* f : {"kmx", "pkg", "boot.img", "small.img", "out", "a", "b"}) {
      std::remove(file(f).c_str());
    }
    ::rmdir(dir.c_str());
  }
  std::string file(const char* name) const { return dir + "/" + name; }
};

const Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_ImgSig(benchmark::State& state) {
  const Scratch& s = scratch();
  for (auto _ : state) {
    int rc = run_handler({"x", "--imgsig", "--input", s.file("boot.img"), "--krvuserkey",
                          s.file("pkg"), "--output", s.file("out")});
    if (rc != 0) state.SkipWithError("imgsig failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kSegment));
}

// One pass of everything imgsig must do at least, over the same sizes.
void BM_Primitives(benchmark::State& state) {
  const Scratch& s = scratch();
  std::vector<uint8_t> seg = noise(kSegment, 3);
  std::vector<uint8_t> out_bytes = noise(2 * kSegment, 4);
  uint8_t key[32] = {1}, iv[16] = {2}, digest[32];
  krv::RsaCtx rsa;
  if (krv_pq_load_rsa_key_file(&rsa.ctx, s.file("pkg").c_str()) != 0) std::abort();
  std::vector<uint8_t> block(512, 0), sig(512);
  if (!write_file(s.file("a"), seg)) std::abort();
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      krv::crypto::aes_cbc(key, iv, krv::crypto::AesCbc::Dir::kEncrypt, seg);
      krv::crypto::sha256(seg, digest);
    }
    krv::crypto::sha256(out_bytes, digest);
    for (int i = 0; i < 4; ++i) rsa_private(&rsa.ctx, block.data(), sig.data());
    for (int i = 0; i < 2 * 5; ++i) {
      krv::FilePtr a = krv::open_file(s.file("a").c_str(), "rb");
      krv::FilePtr b = krv::open_file(s.file("b").c_str(), "wb");
      if (!a || !b || krv_file_copy(a.get(), b.get(), static_cast<int>(kSegment)) != 0)
        state.SkipWithError("copy failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kSegment));
}

BENCHMARK(BM_ImgSig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Primitives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
  }
};

// Peak resident size (KiB) of the built tool securing `image`, from the child's own rusage.
long peak_rss_kib(const std::string& image) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::string tool = self;
  tool = tool.substr(0, tool.rfind('/')) + "/krv_encrypt_pqt";
  const Scratch& s = scratch();
  std::vector<std::string> args = {tool, "--imgsig", "--input", image, "--krvuserkey",
                                   s.file("pkg"), "--output", s.file("out")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Before the benchmarks allocate their buffers: a spawned child starts out sharing this
  // process's memory, which would count towards its peak.
  const long small = peak_rss_kib(scratch().file("small.img"));
  const long large = peak_rss_kib(scratch().file("boot.img"));
  TimeReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto t = rep.seconds.find("BM_ImgSig"), p = rep.seconds.find("BM_Primitives");
  if (t != rep.seconds.end() && p != rep.seconds.end() && p->second > 0) {
    double ratio = t->second / p->second;
    std::printf("ratio imgsig/primitives = %.3f (%.0f ms vs %.0f ms)%s\n", ratio, t->second * 1000,
                p->second * 1000, ratio <= 1.2 ? "" : "  ABOVE 1.2");
  }
  std::printf("peak resident size of imgsig: 1 MiB segments %ld KiB, 16 MiB segments %ld KiB\n",
              small, large);
  return 0;
}
