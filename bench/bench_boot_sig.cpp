// "bootsig3 --aeskey enable" on an unsigned 4 MiB image (BL30 and three 1.3 MiB BL3x stages, two
// DDR firmware blobs, an embedded USB BL2) with a 4096-bit key package, against the sum of its
// primitive operations over the same byte counts in the same run: the seven RSA signatures (BL2,
// BL30, BL31, BL32, BL33, USB BL2, header) and the upgrade block's wrap, SHA-256 and AES over the
// bytes each step touches, the LZ4 decoding of the USB BL2, and the file copies between the
// temporaries, the image and its derived files. Then the peak resident size of one run in a child
// process, beside that of a child that does nothing.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_make.h"
#include "boot/boot_sig.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "image/bl3_sig.h"
#include "image/stage_sig.h"
#include "keys/key_package.h"
#include "keys/keymax_pkg.h"
#include "keys/rsa_key.h"

namespace {

constexpr size_t kBl2 = 0x10000;
constexpr size_t kBl30 = 60000;
constexpr size_t kStage = 1300 * 1024;
constexpr size_t kUsb = 48 * 1024;
constexpr size_t kDdrPayload = 0xC000;

std::string data_path(const char* name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data/" + name;
}

std::string work_dir() {
  static std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string d = std::string(t && *t ? t : "/tmp") + "/krv-bench-bootsig-" + std::to_string(getpid());
    if (mkdir(d.c_str(), 0700) != 0) std::abort();
    return d;
  }();
  return dir;
}
std::string wf(const std::string& name) { return work_dir() + "/" + name; }

std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<uint8_t>(seed);
  }
  return v;
}

void write_file(const std::string& path, const std::vector<uint8_t>& v) {
  krv::FilePtr f = krv::open_file(path.c_str(), "wb");
  if (!f || std::fwrite(v.data(), 1, v.size(), f.get()) != v.size()) std::abort();
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::string s = *krv::read_file(path.c_str());
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_ddr(const std::string& path, const char* kind, uint32_t seed) {
  std::vector<uint8_t> f = bytes(0x60 + kDdrPayload, seed);
  std::memcpy(f.data() + 0x20, "@DFM", 4);
  std::memcpy(f.data() + 0x34, kind, 4);
  krv::crypto::sha256(std::span<const uint8_t>(f.data() + 0x20, f.size() - 0x20), f.data());
  write_file(path, f);
}

int call(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  const std::string& c = words[1];
  if (c == "--keysig3") return krv_key_sig_v3(argc, argv.data());
  if (c == "--keybnd3") return krv_key_bnd_v3(argc, argv.data());
  if (c == "--bl30sig") return krv_bl30_sig(argc, argv.data());
  if (c == "--bl3sig3") return krv_bl3_sig_v3(argc, argv.data());
  if (c == "--bootmk3") return krv_boot_make_v3(argc, argv.data());
  return krv_boot_sig_v3(argc, argv.data());
}

void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    std::abort();
  }
}

void make_inputs() {
  static bool done = false;
  if (done) return;
  done = true;
  check(call({"bench", "--keysig3", "--rkey1", data_path("root1.k2a"), "--ukey1", data_path("rsa4096.k4a"),
              "--skey", data_path("root1.k2a"), "--output", wf("keymax")}),
        "keysig3");
  check(call({"bench", "--keybnd3", "--ukey", data_path("rsa4096.k4a"), "--rootkeymax", wf("keymax"), "--aeskey",
              data_path("rsa4096.aes"), "--output", wf("pkg")}),
        "keybnd3");
  write_file(wf("bl2"), bytes(kBl2, 1));
  write_file(wf("bl30.raw"), bytes(kBl30, 2));
  write_file(wf("usb"), bytes(kUsb, 3));
  check(call({"bench", "--bl30sig", "--input", wf("bl30.raw"), "--output", wf("bl30.blk")}), "bl30sig");
  check(call({"bench", "--bl3sig3", "--input", wf("bl30.blk"), "--type", "bl30", "--output", wf("bl30")}), "bl3sig3");
  for (int k = 1; k <= 3; ++k) {
    std::string n = "bl3" + std::to_string(k);
    write_file(wf(n + ".raw"), bytes(kStage, 4 + static_cast<uint32_t>(k)));
    check(call({"bench", "--bl3sig3", "--input", wf(n + ".raw"), "--type", n, "--output", wf(n)}), "bl3sig3");
  }
  write_ddr(wf("ddr0"), "KRV0", 7);
  write_ddr(wf("ddr1"), "eaea", 8);
  check(call({"bench", "--bootmk3", "--bl2", wf("bl2"), "--bl30", wf("bl30"), "--bl31", wf("bl31"), "--bl32",
              wf("bl32"), "--bl33", wf("bl33"), "--ddrfw0", wf("ddr0"), "--ddrfw1", wf("ddr1"), "--bl2usb",
              wf("usb"), "--output", wf("img")}),
        "bootmk3");
}

std::vector<std::string> bootsig3_args() {
  return {"bench", "--bootsig3", "--input", wf("img"), "--krvuserkey", wf("pkg"), "--aeskey", "enable",
          "--output", wf("out")};
}

void BM_BootSig3(benchmark::State& state) {
  make_inputs();
  for (auto _ : state) {
    if (call(bootsig3_args()) != 0) state.SkipWithError("bootsig3 failed");
  }
  state.counters["image_bytes"] = static_cast<double>(*krv::file_size(wf("img").c_str()));
}

// Copies the whole of src (from skip) to dst in pieces of `piece` bytes (krv_file_copy for 1 KiB).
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
  make_inputs();
  krv::RsaCtx key;
  if (krv_pq_load_rsa_key_file(&key.ctx, wf("pkg").c_str()) != 0) std::abort();
  std::vector<uint8_t> sig(krv::rsa_len(&key.ctx)), wrap(krv::rsa_len(&key.ctx), 0);
  std::vector<uint8_t> aes_key = bytes(32, 11);
  std::vector<uint8_t> bl2 = bytes(kBl2, 1), usb = bytes(kUsb, 3), hdr = bytes(0x4000, 9);
  std::vector<uint8_t> ddr = bytes(2 * 0xC000, 12), bl30 = bytes(kBl2, 13);
  std::vector<uint8_t> stages[3] = {read_all(wf("bl31")), read_all(wf("bl32")), read_all(wf("bl33"))};
  std::vector<uint8_t> packed(LZ4_compressBound(static_cast<int>(kUsb))), plain(kUsb);
  const int packed_len = LZ4_compress_default(reinterpret_cast<const char*>(usb.data()),
                                              reinterpret_cast<char*>(packed.data()), static_cast<int>(kUsb),
                                              static_cast<int>(packed.size()));
  const uint8_t iv[16] = {};
  auto sha_sign = [&](std::span<const uint8_t> data) {
    uint8_t d[32];
    krv::crypto::sha256(data, d);
    if (rsa_pkcs1_sign(&key.ctx, d, sig.data()) != 0) state.SkipWithError("sign failed");
  };
  auto aes = [&](std::vector<uint8_t>& v) { krv::crypto::aes_cbc(aes_key, iv, krv::crypto::AesCbc::Dir::kEncrypt, v); };
  for (auto _ : state) {
    // USB BL2: decoded, signed, encrypted; BL2 and BL30 signed and encrypted.
    LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(plain.data()),
                        packed_len, static_cast<int>(kUsb));
    for (auto* v : {&usb, &bl2, &bl30}) {
      sha_sign(*v);
      aes(*v);
    }
    // BL31 to BL33: the payload digest, the signature, the encryption from the image header on.
    for (auto& s : stages) {
      uint8_t d[32];
      krv::crypto::sha256(s, d);
      sha_sign(std::span<const uint8_t>(s.data(), 0x290));
      aes(s);
    }
    // The header signed and encrypted, the DDR blobs encrypted.
    sha_sign(hdr);
    aes(hdr);
    aes(ddr);
    // Each stage body goes input -> temporary -> signer's temporary -> signed stage -> image in
    // 1 KiB pieces; the derived files are copied in 64 KiB pieces.
    for (const char* s : {"bl30", "bl31", "bl32", "bl33"})
      for (int i = 0; i < 4; ++i) copy_file(wf(s), wf("copy"), 0, 1024);
    copy_file(wf("img"), wf("copy.tpl"), 0x10000, 0x10000);
    copy_file(wf("img"), wf("copy.sd"), 0, 0x10000);
    // The upgrade block: the image's digest and one private-key operation.
    uint8_t d[32];
    krv_file_sha2_pqt(wf("img").c_str(), d);
    if (rsa_private(&key.ctx, wrap.data(), wrap.data()) != 0) state.SkipWithError("wrap failed");
    benchmark::DoNotOptimize(d);
  }
}

BENCHMARK(BM_BootSig3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Primitives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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

// Peak resident size (KiB) of a child that signs the image once, or does nothing.
long peak_kib(bool run) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = run ? call(bootsig3_args()) : 0;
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
  auto b = rep.ms.find("BM_BootSig3"), p = rep.ms.find("BM_Primitives");
  if (b != rep.ms.end() && p != rep.ms.end() && p->second > 0) {
    double ratio = b->second / p->second;
    std::printf("bootsig3 enable: %.2f ms, its primitives: %.2f ms, ratio %.3f%s\n", b->second, p->second, ratio,
                ratio <= 1.2 ? "" : "  ABOVE 1.2");
  }
  make_inputs();
  long base = peak_kib(false), one = peak_kib(true);
  std::printf("peak resident size: %ld KiB for one bootsig3 run (%ld KiB for a child that does nothing)\n", one,
              base);
  std::string rm = "rm -rf '" + work_dir() + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
