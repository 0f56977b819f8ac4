// The BL3x stage signers called in-process: the v3 AES switch (decrypted again with OpenSSL),
// and the v2 signer, whose wrapped control block is unwrapped with the key's public half.
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fileio/file_handle.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/stage_key_fixture.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// The slots borrow the strings' buffers, so input, key and output must outlive the signer call. A
// null key or aes leaves its slot null, as if the option had not been given.
Bl3SigArgs sig_args(const std::string& input, const std::string* key, const std::string& output,
                    const char* type, const char* aes) {
  Bl3SigArgs a(bl3_sig_args::kSlotCount, nullptr);
  a[bl3_sig_args::kInput] = input.c_str();
  if (key) a[bl3_sig_args::kKrvUserKey] = key->c_str();
  a[bl3_sig_args::kOutput] = output.c_str();
  a[bl3_sig_args::kType] = type;
  a[bl3_sig_args::kAes] = aes;
  return a;
}

std::vector<uint8_t> ext_hdr_stage(size_t code_size) {
  std::vector<uint8_t> s(512, 0);
  // Read as a little-endian word, these bytes are 0x12348765. They open a 512-byte header, so a
  // code size of 4096 gives a stage of 4608 bytes.
  s[0] = 0x65, s[1] = 0x87, s[2] = 0x34, s[3] = 0x12;
  s[0x08] = 0x42;
  std::vector<uint8_t> code = pattern_bytes(code_size, 4);
  s.insert(s.end(), code.begin(), code.end());
  return s;
}

TEST(Bl3SigFileV3, EnableEncryptsFromTheImageHeaderOn) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stage;
    const char* type;
    size_t aes_start;
  } cases[] = {
      {"bl31", pattern_bytes(1000, 1), "bl31", 0x490},
      {"bl30", pattern_bytes(1000, 2), "bl30", 0x490},
      {"bl32 with extension header", ext_hdr_stage(4096), "bl32", 0x590},
  };
  TempDir dir;
  const std::vector<uint8_t> aes = pattern_bytes(32, 77);
  const std::string pkg = dir.file("pkg"), in = dir.file("in");
  write_bytes(pkg, stage_test::make_key_package(data_path("rsa1024.k1a"), aes));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(in, c.stage);
    const std::string plain_out = dir.file("plain"), enc_out = dir.file("enc");
    ASSERT_EQ(krv_bl3_sig_file_v3(sig_args(in, &pkg, plain_out, c.type, nullptr)), 0);
    ASSERT_EQ(krv_bl3_sig_file_v3(sig_args(in, &pkg, enc_out, c.type, "enable")), 0);
    std::vector<uint8_t> plain = read_bytes(plain_out), enc = read_bytes(enc_out);
    ASSERT_EQ(enc.size(), plain.size());
    // The BL3X header and the key area stay in the clear (the TimeId aside).
    EXPECT_EQ(slice(enc, 0, c.aes_start - 0x490 + 0x20), slice(plain, 0, c.aes_start - 0x490 + 0x20));
    EXPECT_EQ(slice(enc, c.aes_start - 0x490 + 0x30, 0x460), slice(plain, c.aes_start - 0x490 + 0x30, 0x460));
    EXPECT_NE(slice(enc, c.aes_start, 16), slice(plain, c.aes_start, 16));

    write_bytes(dir.file("tail"), slice(enc, c.aes_start, enc.size() - c.aes_start));
    auto r = run_shell("openssl enc -d -aes-256-cbc -nopad -K " + to_hex(aes) + " -iv " +
                           std::string(32, '0') + " -in tail -out dec",
                       dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir.file("dec")), slice(plain, c.aes_start, plain.size() - c.aes_start));
    for (const char* f : {"plain", "enc", "tail", "dec"}) std::remove(dir.file(f).c_str());
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in", "pkg"}));
  }
}

TEST(Bl3SigFileV3, EnableWithoutKeyFileFailsAndLeavesNothing) {
  TempDir dir;
  const std::string in = dir.file("in"), out = dir.file("out"), absent = dir.file("absent");
  write_bytes(in, pattern_bytes(100));
  EXPECT_EQ(krv_bl3_sig_file_v3(sig_args(in, &absent, out, "bl31", "enable")),
            bl3_sig_code::kAesKeyRead);
  // Neither a partial output nor a temporary file may survive the failed key read.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"in"}));
  EXPECT_EQ(krv_bl3_sig_file_v3(sig_args(in, nullptr, "", "bl31", nullptr)),
            bl3_sig_code::kNoOutput);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"in"}));
}

// A signed v3 file with the TimeId of its key area (drawn per key load) cleared.
std::vector<uint8_t> without_time_id(std::vector<uint8_t> f) {
  const size_t h = f.size() >= 8 && std::memcmp(f.data(), "BL3X-HDR", 8) == 0 ? 0x100 : 0;
  if (f.size() >= h + 0x30) std::fill(f.begin() + h + 0x20, f.begin() + h + 0x30, 0);
  return f;
}

// A key loaded once signs any number of stages exactly as the signer that loads the key file
// itself, also when another key context was set up in between (which clears the key-format flag
// of the process): here a binary key whose CRT slots are filler, which signs only with the flag
// of its own load.
TEST(Bl3SigFileV3, KeyLoadedOnceSignsAsTheKeyFile) {
  TempDir dir;
  std::vector<uint8_t> key_file = read_bytes(data_path("rsa2048.k2a"));
  for (size_t slot = 3; slot < 8; ++slot) {
    std::vector<uint8_t> filler = pattern_bytes(544, static_cast<uint32_t>(slot));
    std::copy(filler.begin(), filler.end(), key_file.begin() + 552 * slot);
  }
  const std::string pkg = dir.file("pkg"), in = dir.file("in"), by_path = dir.file("by_path"),
                    by_key = dir.file("by_key");
  std::vector<uint8_t> package = key_file;
  package.resize(4680 + 2264, 0);
  std::vector<uint8_t> aes = pattern_bytes(32, 9);
  package.insert(package.end(), aes.begin(), aes.end());
  write_bytes(pkg, package);

  Bl3SigKey key;
  ASSERT_EQ(krv_bl3_sig_key_load(pkg.c_str(), key), 0);
  for (const auto& [name, stage, aes_switch] :
       {std::tuple{"bl31", pattern_bytes(3000, 1), static_cast<const char*>(nullptr)},
        std::tuple{"bl32 with extension header, enable", ext_hdr_stage(5000), "enable"}}) {
    SCOPED_TRACE(name);
    write_bytes(in, stage);
    ASSERT_EQ(krv_bl3_sig_file_v3(sig_args(in, &pkg, by_path, "bl32", aes_switch)), 0);
    krv::RsaCtx other;
    ASSERT_EQ(krv_bl3_sig_file_v3(sig_args(in, &pkg, by_key, "bl32", aes_switch), &key), 0);
    EXPECT_EQ(without_time_id(read_bytes(by_key)), without_time_id(read_bytes(by_path)));
  }
  std::remove(by_path.c_str());
  std::remove(by_key.c_str());

  // A key that did not load gives its load's code and writes nothing.
  Bl3SigKey text;
  EXPECT_EQ(krv_bl3_sig_key_load(data_path("rsa1024.txt").c_str(), text), bl3_sig_code::kNoKeyBlob);
  EXPECT_EQ(krv_bl3_sig_file_v3(sig_args(in, &pkg, by_key, "bl31", nullptr), &text), bl3_sig_code::kNoKeyBlob);
  Bl3SigArgs v2 = sig_args(in, &pkg, by_key, nullptr, nullptr);
  EXPECT_EQ(krv_bl3_sig_file(v2, text), bl3_sig_code::kNoKeyBlob);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"in", "pkg"}));
}

// A stage signed where it lies inside another file (behind an ExtHdr made for it, or with none)
// gives the file that signing it as a file of its own gives; a body that begins with an ExtHdr
// counts as one there too.
TEST(Bl3SigFileV3, StageInsideAnotherFile) {
  TempDir dir;
  const std::string pkg = dir.file("pkg"), image = dir.file("image"), alone = dir.file("alone"),
                    from_file = dir.file("from_file"), from_span = dir.file("from_span");
  write_bytes(pkg, stage_test::make_key_package(data_path("rsa1024.k1a"), pattern_bytes(32, 3)));
  Bl3SigKey key;
  ASSERT_EQ(krv_bl3_sig_key_load(pkg.c_str(), key), 0);
  const std::vector<uint8_t> ext = slice(ext_hdr_stage(0), 0, 512);
  struct Case {
    const char* name;
    std::vector<uint8_t> head;  // the ExtHdr handed in
    std::vector<uint8_t> body;  // the bytes inside the image
  } cases[] = {
      {"no ExtHdr", {}, pattern_bytes(4000, 5)},
      {"ExtHdr made for it", ext, pattern_bytes(4000, 6)},
      {"body led by an ExtHdr", {}, ext_hdr_stage(700)},
      {"empty body behind an ExtHdr", ext, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> img = pattern_bytes(1000, 7);
    img.insert(img.end(), c.body.begin(), c.body.end());
    std::vector<uint8_t> tail = pattern_bytes(333, 8);
    img.insert(img.end(), tail.begin(), tail.end());
    write_bytes(image, img);
    std::vector<uint8_t> stage = c.head;
    stage.insert(stage.end(), c.body.begin(), c.body.end());
    write_bytes(alone, stage);
    ASSERT_EQ(krv_bl3_sig_file_v3(sig_args(alone, &pkg, from_file, "bl33", "enable"), &key), 0);
    krv::FilePtr f = krv::open_file(image.c_str(), "rb");
    const Bl3StageSpan span{f.get(), 1000, static_cast<long long>(c.body.size()), c.head};
    ASSERT_EQ(krv_bl3_sig_span_v3(sig_args(image, &pkg, from_span, "bl33", "enable"), span, &key), 0);
    EXPECT_EQ(without_time_id(read_bytes(from_span)), without_time_id(read_bytes(from_file)));
  }
}

// The public-key operation on one big-endian chunk, from the key file's N and E.
std::vector<uint8_t> rsa_public_op(const stage_test::PubKey& key, const std::vector<uint8_t>& in) {
  mbedtls_mpi n, e, x, y;
  // All four are initialised up front, so the frees below are valid even when a step fails, since
  // EXPECT does not return.
  for (auto* m : {&n, &e, &x, &y}) mbedtls_mpi_init(m);
  std::vector<uint8_t> out(in.size());
  // The modulus is held little-endian while the chunk is big-endian, hence the two different read
  // calls.
  EXPECT_EQ(mbedtls_mpi_read_binary_le(&n, key.n_le.data(), key.n_le.size()), 0);
  EXPECT_EQ(mbedtls_mpi_lset(&e, key.e), 0);
  EXPECT_EQ(mbedtls_mpi_read_binary(&x, in.data(), in.size()), 0);
  EXPECT_EQ(mbedtls_mpi_exp_mod(&y, &x, &e, &n, nullptr), 0);
  // Pads with leading zeros to the chunk size, so a small result still lines up when the chunks
  // are joined.
  EXPECT_EQ(mbedtls_mpi_write_binary(&y, out.data(), out.size()), 0);
  for (auto* m : {&n, &e, &x, &y}) mbedtls_mpi_free(m);
  return out;
}

TEST(Bl3SigFileV2, WrappedBlockUnwrapsWithThePublicKey) {
  struct Case {
    const char* key;
    bool ext;
  } cases[] = {{"rsa1024.k1a", false}, {"rsa2048.k2a", true}, {"rsa4096.k4a", false}};
  TempDir dir;
  const std::string in = dir.file("stage"), cbf = dir.file("stage.enc"), out = dir.file("stage.sig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    write_bytes(in, c.ext ? ext_hdr_stage(3000) : pattern_bytes(3000, 9));
    StageEncArgs enc{in.c_str(), nullptr, cbf.c_str(), nullptr, nullptr};
    ASSERT_EQ(krv_bl3_enc_file(enc), 0);
    const std::vector<uint8_t> plain = read_bytes(cbf);
    const std::string key = data_path(c.key);
    Bl3SigArgs args(bl3_sig_args::kSlotCount, nullptr);
    args[bl3_sig_args::kInput] = cbf.c_str();
    args[bl3_sig_args::kUserKey] = key.c_str();
    args[bl3_sig_args::kOutput] = out.c_str();
    ASSERT_EQ(krv_bl3_sig_file(args), 0);
    EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "stage.enc", "stage.sig"}));

    std::vector<uint8_t> f = read_bytes(out);
    const size_t g = c.ext ? 80 : 0;
    ASSERT_EQ(f.size(), g + 0x490 + plain.size());
    if (c.ext) {
      EXPECT_EQ(slice(f, 0, 80), slice(plain, 0x100, 80));
    }
    std::vector<uint8_t> area = slice(f, g, 0x490);
    stage_test::PubKey pub = stage_test::read_pub_key(key);
    EXPECT_EQ(le32(area, 0x04), 0x490u);
    EXPECT_EQ(slice(area, 0x58, pub.k()), pub.n_le);
    EXPECT_EQ(slice(area, 0x470, 32), sha256(slice(area, 0x58, 0x204)));
    EXPECT_EQ(slice(f, g + 0x690, plain.size() - 512), slice(plain, 512, plain.size() - 512));

    std::vector<uint8_t> block;
    for (size_t off = 0; off < 512; off += pub.k()) {
      std::vector<uint8_t> chunk = rsa_public_op(pub, slice(f, g + 0x490 + off, pub.k()));
      block.insert(block.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(krv_ctrl_blk_check(block), 0);
    // Unchanged but for the filler at 0x08 and from 0x150, and the cleared head at 0x100.
    EXPECT_EQ(slice(block, 0, 8), slice(plain, 0, 8));
    EXPECT_EQ(slice(block, 0x0c, 0x100 - 0x0c), slice(plain, 0x0c, 0x100 - 0x0c));
    EXPECT_EQ(slice(block, 0x100, 80), zeros(80));
    for (size_t off = 0; off < 512; off += pub.k()) EXPECT_EQ(block[off], 0) << off;
    std::remove(out.c_str());
  }
}

TEST(Bl3SigFileV2, FailuresLeaveNothing) {
  TempDir dir;
  const std::string in = dir.file("in"), out = dir.file("in.sig"), txt = data_path("rsa1024.txt");
  const std::string key = data_path("rsa1024.k1a");
  write_bytes(in, pattern_bytes(2048));  // no control block
  struct Case {
    const char* name;
    std::string input;
    const std::string* key;
    int code;
  } cases[] = {
      {"not a control-block file", in, &key, 2148},
      {"missing input", dir.file("absent"), &key, 18330},
      {"text key", in, &txt, bl3_sig_code::kNoKeyBlob},
      {"no key", in, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bl3SigArgs args(bl3_sig_args::kSlotCount, nullptr);
    args[bl3_sig_args::kInput] = c.input.c_str();
    if (c.key) args[bl3_sig_args::kUserKey] = c.key->c_str();
    args[bl3_sig_args::kOutput] = out.c_str();
    // 2148 is the code krv_ctrl_blk_check gives for a wrong magic, so the signer passes the
    // check's result on unchanged.
    EXPECT_EQ(krv_bl3_sig_file(args), c.code);
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in"}));
  }
}

}  // namespace
