// The BL2, BL30 and BL40 signing workers called directly: the codes of each worker (the USB BL2
// worker and the stage type are reachable by no command), and the workers that must write the
// same bytes.
#include "image/stage_sig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "image/signed_blk_file_check.h"
#include "support/test_support.h"

using krv::test::check_signed_blk_file;
using krv::test::data_path;
using krv::test::exists;
using krv::test::expected_payload;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::SignedFileExpect;
using krv::test::stage_keys;
using krv::test::TempDir;
using krv::test::write_bytes;

namespace {

using Worker = std::function<int(const StageSigArgs&)>;

const Worker kBl2V3 = [](const StageSigArgs& a) { return krv_bl2_sig_file_v3(a); };
const Worker kBl2 = [](const StageSigArgs& a) { return krv_bl2_sig_file(a); };
const Worker kBl30 = [](const StageSigArgs& a) { return krv_bl30_bl40_sig_file(a, 0x30); };
const Worker kBl40 = [](const StageSigArgs& a) { return krv_bl30_bl40_sig_file(a, 0x40); };

// A ten-slot vector over strings that outlive it.
StageSigArgs args_of(std::initializer_list<std::pair<StageSigSlot, const std::string*>> slots) {
  StageSigArgs v(kSigSlots, nullptr);
  for (auto& [slot, value] : slots) v[slot] = value->c_str();
  return v;
}

TEST(StageSigWorkers, FailureCodesOfEachWorker) {
  const auto& k = stage_keys();
  TempDir dir;
  const std::string in = dir.file("in"), out = dir.file("out"), missing = dir.file("missing");
  const std::string one = "1", txt = data_path("rsa1024.txt"), user = data_path("rsa1024.k1a");
  write_bytes(in, pattern_bytes(700));
  const std::string no_key = dir.file("zero.key");  // key file whose N has no words
  write_bytes(no_key, std::vector<uint8_t>(4680, 0));

  struct Row {
    const char* name;
    StageSigArgs args;
    int v3, v2, bl30;  // krv_bl2_sig_file_v3, krv_bl2_sig_file, krv_bl30_bl40_sig_file
  };
  const Row rows[] = {
      {"no input", args_of({{kSigOutput, &out}}), 16580, 17041, 17501},
      {"sectors with a key", args_of({{kSigInput, &in}, {kSigKrvUserKey, &k.pkg},
                                      {kSigSkipSector, &one}, {kSigOutput, &out}}),
       16614, 17075, 17536},
      {"input does not open", args_of({{kSigInput, &missing}, {kSigOutput, &out}}), 16646, 17107,
       17574},
      {"package does not open",
       args_of({{kSigInput, &in}, {kSigKrvUserKey, &missing}, {kSigOutput, &out}}), 16666, 17127,
       17624},
      {"package size", args_of({{kSigInput, &in}, {kSigKrvUserKey, &k.kmx}, {kSigOutput, &out}}),
       16676, 17137, 17634},
      {"keymax does not open", args_of({{kSigInput, &in}, {kSigUserKey, &user},
                                        {kSigKeymax, &missing}, {kSigOutput, &out}}),
       16694, 17155, 17652},
      {"keymax size", args_of({{kSigInput, &in}, {kSigUserKey, &user}, {kSigKeymax, &k.pkg},
                               {kSigOutput, &out}}),
       16702, 17163, 17660},
      {"keymax signer words",
       args_of({{kSigInput, &in}, {kSigKrvUserKey, &k.bad_pkg}, {kSigOutput, &out}}), 16756, 17216,
       17710},
      {"signing key does not load", args_of({{kSigInput, &in}, {kSigUserKey, &no_key},
                                             {kSigKeymax, &k.kmx}, {kSigOutput, &out}}),
       16731, 17192, 17689},
      {"text signing key", args_of({{kSigInput, &in}, {kSigUserKey, &txt}, {kSigKeymax, &k.kmx},
                                    {kSigOutput, &out}}),
       16731, 17192, 17689},
      {"output is the keymax", args_of({{kSigInput, &in}, {kSigUserKey, &user},
                                        {kSigKeymax, &k.kmx}, {kSigOutput, &k.kmx}}),
       16647, 17108, 17602},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::pair<const Worker*, int> runs[] = {{&kBl2V3, r.v3}, {&kBl2, r.v2}, {&kBl30, r.bl30}};
    for (auto [worker, code] : runs) {
      // A failure, also one after the head was written, leaves the earlier output.
      const std::vector<uint8_t> earlier = pattern_bytes(50, static_cast<uint32_t>(code));
      write_bytes(out, earlier);
      EXPECT_EQ((*worker)(r.args), code);
      EXPECT_EQ(read_bytes(out), earlier) << code;
    }
  }
  EXPECT_EQ(read_bytes(k.kmx), k.keymax);
  // The BL2 workers read no size, so a missing input fails where it is opened.
  EXPECT_EQ(krv_bl30_bl40_sig_file(args_of({{kSigInput, &in}}), 0x31), 17565);
  EXPECT_EQ(krv_bl30_bl40_sig_file(args_of({{kSigInput, &in}}), 0), 17565);
}

// The two BL2 workers, and BL30 and BL40, differ in their codes only. With the generator seeded
// alike, the unsigned files are equal byte for byte; signed files differ at most in the TimeId
// and the signature that covers it.
TEST(StageSigWorkers, TwinWorkersWriteTheSameBytes) {
  const auto& k = stage_keys();
  TempDir dir;
  const std::string in = dir.file("in"), a = dir.file("a"), b = dir.file("b");
  std::vector<uint8_t> code = pattern_bytes(2500, 11);
  write_bytes(in, code);
  const std::pair<Worker, Worker> twins[] = {{kBl2V3, kBl2}, {kBl30, kBl40}};
  for (const auto& [first, second] : twins) {
    for (bool sign : {false, true}) {
      SCOPED_TRACE(sign ? "signed" : "unsigned");
      StageSigArgs va = args_of({{kSigInput, &in}, {kSigOutput, &a}});
      StageSigArgs vb = args_of({{kSigInput, &in}, {kSigOutput, &b}});
      if (sign) va[kSigKrvUserKey] = vb[kSigKrvUserKey] = k.pkg.c_str();
      srandom(42);
      ASSERT_EQ(first(va), 0);
      srandom(42);
      ASSERT_EQ(second(vb), 0);
      std::vector<uint8_t> fa = read_bytes(a), fb = read_bytes(b);
      ASSERT_EQ(fa.size(), fb.size());
      SignedFileExpect x;
      x.payload = expected_payload(code, fa.size() - 4096);
      if (sign) {
        x.signer = &k.signer;
        x.keymax = k.keymax;
        check_signed_blk_file(fb, x);
        for (size_t i = 0x8d8 + 64; i < 0x8d8 + 576; ++i) fa[i] = fb[i] = 0;      // signature
        for (size_t i = 0xb18 + 0x20; i < 0xb18 + 0x30; ++i) fa[i] = fb[i] = 0;  // TimeId
      } else {
        check_signed_blk_file(fb, x);
      }
      EXPECT_EQ(fa, fb);
    }
  }
}

// Signers of the larger sizes: the signature fills 256 or all 512 bytes of its area, the second
// span starts right behind it (at the key area for 4096 bits), and the key type follows the size.
TEST(StageSigWorkers, LargerSigningKeys) {
  TempDir dir;
  const std::string in = dir.file("in"), out = dir.file("out");
  std::vector<uint8_t> code = pattern_bytes(3000, 13);
  write_bytes(in, code);
  for (const char* key : {"rsa2048.k2a", "rsa4096.k4a"}) {
    SCOPED_TRACE(key);
    const std::string kmx = dir.file("kmx"), pkg = dir.file("pkg");
    ASSERT_EQ(krv::test::run_tool({"--keysig3", "--rkey1", data_path("root1.k2a"), "--ukey1",
                                   data_path(key), "--skey", data_path("root1.k2a"), "--output",
                                   kmx})
                  .status,
              0);
    ASSERT_EQ(krv::test::run_tool({"--keybnd3", "--ukey", data_path(key), "--rootkeymax", kmx,
                                   "--output", pkg})
                  .status,
              0);
    const krv::test::TestKey signer = krv::test::load_test_key(data_path(key));
    for (bool bl2 : {true, false}) {
      SCOPED_TRACE(bl2 ? "bl2" : "bl30");
      std::remove(out.c_str());
      StageSigArgs v = args_of({{kSigInput, &in}, {kSigKrvUserKey, &pkg}, {kSigOutput, &out}});
      ASSERT_EQ(bl2 ? krv_bl2_sig_file_v3(v) : krv_bl30_bl40_sig_file(v, 0x30), 0);
      SignedFileExpect x;
      x.signer = &signer;
      x.keymax = read_bytes(kmx);
      x.payload = expected_payload(code, bl2 ? 61440 : 3072);
      check_signed_blk_file(read_bytes(out), x);
    }
  }
}

// Slots past the end of a short vector are absent: the input alone gives the unsigned file
// under the default name.
TEST(StageSigWorkers, ShortVectorIsUnsignedWithTheDefaultName) {
  TempDir dir;
  const std::string in = dir.file("in");
  std::vector<uint8_t> code = pattern_bytes(10);
  write_bytes(in, code);
  ASSERT_EQ(krv_bl30_bl40_sig_file(StageSigArgs{in.c_str()}, 0x40), 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"in", "in.pkg"}));
  SignedFileExpect x;
  x.payload = expected_payload(code, 512);
  check_signed_blk_file(read_bytes(dir.file("in.pkg")), x);
}

}  // namespace
