// "imgsig" on a 32 MiB boot image (16 MiB kernel, 16 MiB ramdisk, header version 0) with a
// 4096-bit key package, beside the sum of the primitive operations it is made of, measured in
// the same run: AES-256-CBC over the segments, SHA-256 over the segments (their control-block
// digests) and over the output (the upgrade block), the RSA private operations (two control
// blocks, the header page, the upgrade block) and the four file copies of every segment. Prints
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
#include "bench_support.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "keys/key_package.h"
#include "keys/keymax_pkg.h"
#include "keys/rsa_key.h"

extern char** environ;

namespace {

constexpr size_t kSegment = 16u << 20;

using krv_bench::noise;
using krv_bench::write_file;

void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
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

int run_handler(std::vector<std::string> args) { return krv_bench::call(krv_img_sig, std::move(args)); }

// The scratch folder with the key package and the two images, made once.
struct Scratch {
  std::string dir;
  Scratch() {
    dir = krv_bench::make_scratch_dir("imgsig");
    if (!krv_bench::make_key_package_4096(file("kmx"), file("pkg")) || !write_boot_image(file("boot.img"), kSegment) ||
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
    for (int i = 0; i < 2 * 4; ++i) {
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
  krv_bench::MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  double t = 0, p = 0;
  if (double ratio = rep.ratio("BM_ImgSig", "BM_Primitives", &t, &p); ratio >= 0) {
    std::printf("ratio imgsig/primitives = %.3f (%.0f ms vs %.0f ms)%s\n", ratio, t, p,
                ratio <= 1.2 ? "" : "  ABOVE 1.2");
  }
  std::printf("peak resident size of imgsig: 1 MiB segments %ld KiB, 16 MiB segments %ld KiB\n",
              small, large);
  return 0;
}
