// "bootsig3 --aeskey enable" on an unsigned 4 MiB image (BL30 and three 1.3 MiB BL3x stages, two
// DDR firmware blobs, an embedded USB BL2) with a 4096-bit key package, against the sum of its
// primitive operations over the same byte counts in the same run: the seven RSA signatures (BL2,
// BL30, BL31, BL32, BL33, USB BL2, header) and the upgrade block's wrap, SHA-256 and AES over the
// bytes each step touches, the LZ4 decoding of the USB BL2, and the file copies between the
// temporaries, the image and its derived files. Then the peak resident size of one run in a child
// process, beside that of a child that does nothing.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boot/boot_make.h"
#include "boot/boot_sig.h"
#include "fileio/crypto.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "image/bl3_sig.h"
#include "image/stage_sig.h"
#include "keys/rsa_key.h"

namespace {

using krv_bench::call;
using krv_bench::copy_file;
using krv_bench::noise;

constexpr size_t kBl2 = 0x10000;
constexpr size_t kBl30 = 60000;
constexpr size_t kStage = 1300 * 1024;
constexpr size_t kUsb = 48 * 1024;
constexpr size_t kDdrPayload = 0xC000;

std::string wf(const std::string& name) {
  static const std::string dir = krv_bench::make_scratch_dir("bootsig");
  return dir + "/" + name;
}

void write_file(const std::string& path, const std::vector<uint8_t>& v) {
  if (!krv_bench::write_file(path, v)) std::abort();
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::string s = *krv::read_file(path.c_str());
  return std::vector<uint8_t>(s.begin(), s.end());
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
  if (!krv_bench::make_key_package_4096(wf("keymax"), wf("pkg"))) check(1, "key package");
  write_file(wf("bl2"), noise(kBl2, 1));
  write_file(wf("bl30.raw"), noise(kBl30, 2));
  write_file(wf("usb"), noise(kUsb, 3));
  check(call(krv_bl30_sig, {"bench", "--bl30sig", "--input", wf("bl30.raw"), "--output", wf("bl30.blk")}), "bl30sig");
  check(call(krv_bl3_sig_v3, {"bench", "--bl3sig3", "--input", wf("bl30.blk"), "--type", "bl30", "--output", wf("bl30")}), "bl3sig3");
  for (int k = 1; k <= 3; ++k) {
    std::string n = "bl3" + std::to_string(k);
    write_file(wf(n + ".raw"), noise(kStage, 4 + static_cast<uint32_t>(k)));
    check(call(krv_bl3_sig_v3, {"bench", "--bl3sig3", "--input", wf(n + ".raw"), "--type", n, "--output", wf(n)}), "bl3sig3");
  }
  if (!krv_bench::write_ddr_fw(wf("ddr0"), "KRV0", kDdrPayload, 7) ||
      !krv_bench::write_ddr_fw(wf("ddr1"), "eaea", kDdrPayload, 8))
    check(1, "DDR firmware");
  check(call(krv_boot_make_v3, {"bench", "--bootmk3", "--bl2", wf("bl2"), "--bl30", wf("bl30"), "--bl31", wf("bl31"), "--bl32",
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
    // Every run writes fresh files: the outputs of the run before are removed untimed, so that
    // the run does not pay for freeing older files that the primitives never wrote.
    state.PauseTiming();
    for (const char* f : {"out", "out.usb.bl2", "out.usb.tpl", "out.sd.bin"}) std::remove(wf(f).c_str());
    state.ResumeTiming();
    if (call(krv_boot_sig_v3, bootsig3_args()) != 0) state.SkipWithError("bootsig3 failed");
  }
  state.counters["image_bytes"] = static_cast<double>(*krv::file_size(wf("img").c_str()));
}

void BM_Primitives(benchmark::State& state) {
  make_inputs();
  krv::RsaCtx key;
  if (krv_pq_load_rsa_key_file(&key.ctx, wf("pkg").c_str()) != 0) std::abort();
  std::vector<uint8_t> sig(krv::rsa_len(&key.ctx)), wrap(krv::rsa_len(&key.ctx), 0);
  std::vector<uint8_t> aes_key = noise(32, 11);
  std::vector<uint8_t> bl2 = noise(kBl2, 1), usb = noise(kUsb, 3), hdr = noise(0x4000, 9);
  std::vector<uint8_t> ddr = noise(2 * 0xC000, 12), bl30 = noise(kBl2, 13);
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
    // Each BL3x stage body goes input -> signed stage -> image, BL30 input -> temporary -> signed
    // stage -> image, through the file services' copy; the derived files are copied in 64 KiB
    // pieces.
    for (const char* s : {"bl30", "bl31", "bl32", "bl33"})
      for (int i = 0; i < (std::string(s) == "bl30" ? 3 : 2); ++i) copy_file(wf(s), wf("copy"), 0, 1024);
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

// Peak resident size (KiB) of a child that signs the image once, or does nothing.
long peak_kib(bool run) {
  return krv_bench::child_peak_kib([&] { return run ? call(krv_boot_sig_v3, bootsig3_args()) : 0; });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  krv_bench::run_against_primitives("BM_BootSig3", "BM_Primitives", "bootsig3 enable", 1.2);
  make_inputs();
  long base = peak_kib(false), one = peak_kib(true);
  std::printf("peak resident size: %ld KiB for one bootsig3 run (%ld KiB for a child that does nothing)\n", one,
              base);
  std::string rm = "rm -rf '" + wf("") + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
