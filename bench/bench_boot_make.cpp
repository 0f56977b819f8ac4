// "bootmk3" building a signed image (64 KiB BL2, four 1 MiB stages, two DDR firmware files, a
// 4096-bit key package) against the sum of its primitive operations over the same byte counts in
// the same run: the two RSA signatures (header and upgrade block), SHA-256 of the DDR files, the
// header and the image, AES of the header, and the file copies (stages into the image, the
// derived files). Then the peak resident size of one build with 1 MiB and with 16 MiB stages,
// each in a child process of its own, beside that of a child that builds nothing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_make.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "keys/key_package.h"
#include "keys/keymax_pkg.h"
#include "keys/rsa_key.h"

namespace {

constexpr size_t kBl2 = 0x10000;
constexpr size_t kDdrPayload = 0xC000;

// Fixture keys live in the source tree beside this file.
std::string data_path(const char* name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data/" + name;
}

std::string work_dir() {
  static std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string d = std::string(t && *t ? t : "/tmp") + "/krv-bench-boot-" + std::to_string(getpid());
    if (mkdir(d.c_str(), 0700) != 0) std::abort();
    return d;
  }();
  return dir;
}
std::string wf(const std::string& name) { return work_dir() + "/" + name; }

void fill(std::vector<uint8_t>& v, uint32_t seed) {
  for (auto& b : v) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<uint8_t>(seed);
  }
}

// Writes `size` bytes in 1 MiB pieces, so that making a large file does not grow this process.
void write_file(const std::string& path, size_t size, uint32_t seed) {
  krv::FilePtr f = krv::open_file(path.c_str(), "wb");
  std::vector<uint8_t> piece(std::min<size_t>(size, 1u << 20));
  fill(piece, seed);
  for (size_t left = size; left != 0;) {
    size_t n = std::min(left, piece.size());
    if (!f || std::fwrite(piece.data(), 1, n, f.get()) != n) std::abort();
    left -= n;
  }
}

// A DDR firmware file: digest of 0x20.., "@DFM", the kind at 0x34, the payload from 0x60.
void write_ddr(const std::string& path, const char* kind, uint32_t seed) {
  std::vector<uint8_t> f(0x60 + kDdrPayload);
  fill(f, seed);
  std::memcpy(f.data() + 0x20, "@DFM", 4);
  std::memcpy(f.data() + 0x34, kind, 4);
  krv::crypto::sha256(std::span<const uint8_t>(f.data() + 0x20, f.size() - 0x20), f.data());
  krv::FilePtr out = krv::open_file(path.c_str(), "wb");
  if (!out || std::fwrite(f.data(), 1, f.size(), out.get()) != f.size()) std::abort();
}

int call(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  if (words[1] == "--keysig3") return krv_key_sig_v3(argc, argv.data());
  if (words[1] == "--keybnd3") return krv_key_bnd_v3(argc, argv.data());
  return krv_boot_make_v3(argc, argv.data());
}

void make_inputs(size_t stage_payload, const std::string& tag) {
  write_file(wf("bl2"), kBl2, 1);
  // A v3 stage file: key area, image header, payload (BL30 drops its image header).
  write_file(wf("bl30" + tag), 0x720 + stage_payload, 2);
  for (int k = 1; k <= 3; ++k) write_file(wf("bl3" + std::to_string(k) + tag), 0x490 + stage_payload, 2 + k);
  write_ddr(wf("ddr0"), "KRV0", 7);
  write_ddr(wf("ddr1"), "eaea", 8);
}

void make_key_package() {
  static bool done = false;
  if (done) return;
  done = true;
  if (call({"bench", "--keysig3", "--rkey1", data_path("root1.k2a"), "--ukey1", data_path("rsa4096.k4a"),
            "--skey", data_path("root1.k2a"), "--output", wf("keymax")}) != 0 ||
      call({"bench", "--keybnd3", "--ukey", data_path("rsa4096.k4a"), "--rootkeymax", wf("keymax"), "--aeskey",
            data_path("rsa4096.aes"), "--output", wf("pkg")}) != 0) {
    std::fprintf(stderr, "key package cannot be made\n");
    std::abort();
  }
}

std::vector<std::string> bootmk3_args(const std::string& tag, const std::string& out) {
  return {"bench", "--bootmk3", "--bl2", wf("bl2"), "--bl30", wf("bl30" + tag), "--bl31", wf("bl31" + tag),
          "--bl32", wf("bl32" + tag), "--bl33", wf("bl33" + tag), "--ddrfw0", wf("ddr0"), "--ddrfw1",
          wf("ddr1"), "--userkey", wf("pkg"), "--output", out};
}

void BM_BootMake3Signed(benchmark::State& state) {
  make_key_package();
  make_inputs(1u << 20, "");
  for (auto _ : state) {
    if (call(bootmk3_args("", wf("img"))) != 0) state.SkipWithError("bootmk3 failed");
  }
}

// Copies the whole of src to a new file in pieces of `piece` bytes (krv_file_copy for 1 KiB).
void copy_file(const std::string& src, const std::string& dst, long long skip, size_t piece) {
  krv::FilePtr in = krv::open_file(src.c_str(), "rb");
  krv::FilePtr out = krv::open_file(dst.c_str(), "wb");
  long long size = *krv::file_size(src.c_str()) - skip;
  fseeko(in.get(), skip, SEEK_SET);
  if (piece == 1024) {
    if (krv_file_copy(in.get(), out.get(), static_cast<int>(size)) != 0) std::abort();
    return;
  }
  std::vector<uint8_t> buf(piece);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) != 0;) std::fwrite(buf.data(), 1, n, out.get());
}

void BM_Primitives(benchmark::State& state) {
  make_key_package();
  make_inputs(1u << 20, "");
  krv::RsaCtx key;
  if (krv_pq_load_rsa_key_file(&key.ctx, wf("pkg").c_str()) != 0) std::abort();
  std::vector<uint8_t> header(0x4000), aes_key(32);
  fill(header, 9);
  std::vector<uint8_t> sig(krv::rsa_len(&key.ctx));
  const long long image = *krv::file_size(wf("img").c_str());  // made by the run above
  const std::string ddr_text = *krv::read_file(wf("ddr0").c_str());
  const std::vector<uint8_t> ddr0(ddr_text.begin(), ddr_text.end());
  for (auto _ : state) {
    uint8_t d[32];
    // SHA-256 of each DDR file and of its blob, of the header, of the image for the upgrade block.
    for (int i = 0; i < 4; ++i) krv::crypto::sha256(ddr0, d);
    krv::crypto::sha256(header, d);
    if (rsa_pkcs1_sign(&key.ctx, d, sig.data()) != 0) state.SkipWithError("sign failed");
    const uint8_t iv[16] = {};
    krv::crypto::aes_cbc(aes_key, iv, krv::crypto::AesCbc::Dir::kEncrypt, header);
    // The stages go into the image in 1 KiB pieces; the derived files are copied in 64 KiB.
    for (const char* s : {"bl30", "bl31", "bl32", "bl33"}) copy_file(wf(s), wf("copy"), 0, 1024);
    copy_file(wf("img"), wf("copy.tpl"), 0x10000, 0x10000);
    copy_file(wf("img"), wf("copy.sd"), 0, 0x10000);
    krv_file_sha2_pqt(wf("img").c_str(), d);
    if (rsa_pkcs1_sign(&key.ctx, d, sig.data()) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(d);
  }
  state.counters["image_bytes"] = static_cast<double>(image);
}

BENCHMARK(BM_BootMake3Signed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Primitives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
};

// Peak resident size (KiB) of a child that builds one image with stages of `payload` bytes, or
// does nothing when payload is 0.
long peak_kib(size_t payload) {
  std::string tag = payload ? "_" + std::to_string(payload >> 20) : "";
  if (payload) make_inputs(payload, tag);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = payload ? call(bootmk3_args(tag, wf("img" + tag))) : 0;
    std::fflush(stdout);
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto b = rep.ms.find("BM_BootMake3Signed"), p = rep.ms.find("BM_Primitives");
  if (b != rep.ms.end() && p != rep.ms.end() && p->second > 0) {
    double ratio = b->second / p->second;
    std::printf("bootmk3 signed: %.2f ms, its primitives: %.2f ms, ratio %.3f%s\n", b->second, p->second, ratio,
                ratio <= 1.15 ? "" : "  ABOVE 1.15");
  }
  long base = peak_kib(0), one = peak_kib(1u << 20), sixteen = peak_kib(16u << 20);
  std::printf("peak resident size: %ld KiB with 1 MiB stages, %ld KiB with 16 MiB stages (%ld KiB for a child "
              "that builds nothing)\n",
              one, sixteen, base);
  std::string rm = "rm -rf '" + work_dir() + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
