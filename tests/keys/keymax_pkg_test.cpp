// The signed-block writer and the keymax packager: digest-only forms, the BL2 rule, payload
// rounding, the v2 matrix builder, and signatures checked with the library's own verifier.
#include "keys/keymax_pkg.h"

#include <gtest/gtest.h>
#include <mbedtls/rsa.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "keys/key_matrix.h"
#include "keys/rsa_key.h"
#include "keys/signed_blk.h"
#include "keys/test_keys.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// SHA-256 over a block's header and its second span, computed from the header's own fields.
std::vector<uint8_t> block_digest(const std::vector<uint8_t>& blk) {
  std::vector<uint8_t> msg = slice(blk, 0, 64);
  auto span = slice(blk, le32(blk, 0x1c), le32(blk, 0x2c));
  msg.insert(msg.end(), span.begin(), span.end());
  return sha256(msg);
}

// The library's public-key PKCS#1 v1.5 verification with N and E of the test key.
int library_verify(const TestKey& k, const std::vector<uint8_t>& digest, const uint8_t* sig) {
  mbedtls_rsa_context rsa;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  mbedtls_mpi n, e;
  mbedtls_mpi_init(&n);
  mbedtls_mpi_init(&e);
  mbedtls_mpi_read_binary_le(&n, k.n_le.data(), k.n_le.size());
  mbedtls_mpi_lset(&e, k.e);
  mbedtls_rsa_import(&rsa, &n, nullptr, nullptr, nullptr, &e);
  mbedtls_rsa_complete(&rsa);
  int rc = mbedtls_rsa_pkcs1_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                    32, digest.data(), sig);
  mbedtls_mpi_free(&n);
  mbedtls_mpi_free(&e);
  mbedtls_rsa_free(&rsa);
  return rc;
}

class KeymaxPkg : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(a(), test_key(1024, 'A').file);
    write_bytes(b(), test_key(1024, 'B').file);
  }
  std::string a() const { return dir.file("A"); }
  std::string b() const { return dir.file("B"); }

  // Runs a matrix builder with root keys all `root` and user keys all `user`.
  int build(bool v3, const std::string& root, const std::string& user, const std::string& skey,
            const std::string& out) {
    std::vector<const char*> v(krv::kKeySigSlots, nullptr);
    for (size_t i = 0; i < 4; ++i) {
      v[krv::kKeySigRkey1 + i] = root.c_str();
      v[krv::kKeySigUkey1 + i] = user.c_str();
    }
    v[krv::kKeySigSkey] = skey.c_str();
    v[krv::kKeySigOutput] = out.c_str();
    return v3 ? krv_key_max_sig_v3(v.data()) : krv_key_max_sig(v.data());
  }

  // The 416-byte matrix pair of a v3 package.
  std::string pair() {
    EXPECT_EQ(build(true, a(), b(), a(), dir.file("full")), 0);
    auto pkg = read_bytes(dir.file("full"));
    std::string path = dir.file("pair");
    write_bytes(path, slice(pkg, pkg.size() - 416, 416));
    std::remove(dir.file("full").c_str());
    return path;
  }

  TempDir dir;
};

TEST_F(KeymaxPkg, DigestOnlyForms) {
  struct Case {
    const char* name;
    size_t input_size;
    uint32_t payload;
  };
  const Case cases[] = {{"matrix pair", 416, 416}, {"rounded up", 17, 32}, {"empty", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = pattern_bytes(c.input_size, 9);
    write_bytes(dir.file("in"), input);
    ASSERT_EQ(krv_signature_file_fix_v3(dir.file("in").c_str(), nullptr, nullptr), 0);
    auto file = read_bytes(dir.file("in.pkg"));
    ASSERT_EQ(file.size(), 16 + 4080 + c.payload);
    EXPECT_EQ(slice(file, 0, 16), std::vector<uint8_t>(16, 0));
    auto blk = slice(file, 16, file.size() - 16);
    struct Field {
      size_t off;
      uint32_t value;
    };
    const Field fields[] = {{0x04, 4080 + c.payload},
                            {0x10, 0},
                            {0x1c, 96},
                            {0x20, 0},
                            {0x24, 0x240},
                            {0x28, 3504},
                            {0x2c, 4080 + c.payload - 96},
                            {0x34, 0xff0},
                            {0x38, c.payload}};
    for (const auto& f : fields) EXPECT_EQ(le32(blk, f.off), f.value) << "block offset " << f.off;
    EXPECT_EQ(slice(blk, 64, 32), block_digest(blk));
    EXPECT_EQ(slice(blk, 96, 0xff0 - 96), std::vector<uint8_t>(0xff0 - 96, 0));
    auto payload = input;
    payload.resize(c.payload, 0);
    EXPECT_EQ(slice(blk, 0xff0, c.payload), payload);
    std::remove(dir.file("in.pkg").c_str());
  }
}

TEST_F(KeymaxPkg, Bl2RuleWithoutKey) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  write_bytes("small", pattern_bytes(1000, 4));
  write_bytes("large", pattern_bytes(45057, 4));
  int ok = krv_signature_file_fix_v3("small", nullptr, "bl2.encrypt");
  auto file = read_bytes("bl2.encrypt");
  int too_large = krv_signature_file_fix_v3("large", nullptr, "bl2.encrypt");
  auto left = read_bytes("bl2.encrypt");
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(ok, 0);
  ASSERT_EQ(file.size(), 49152u);
  auto payload = pattern_bytes(1000, 4);
  payload.resize(45056, 0);
  EXPECT_EQ(slice(file, 0x1000, 45056), payload);
  EXPECT_EQ(too_large, -1);
  EXPECT_EQ(left, file);  // the failing run leaves the earlier package
}

TEST_F(KeymaxPkg, SignedWithDefaultNameAndCheckCodes) {
  std::string p = pair();
  EXPECT_EQ(krv_signature_file_fix_v3(p.c_str(), a().c_str(), nullptr), 0);
  auto file = read_bytes(p + ".encrypt");
  ASSERT_EQ(file.size(), 2264u);
  auto blk = slice(file, 16, 2248);
  EXPECT_EQ(library_verify(test_key(1024, 'A'), block_digest(blk), blk.data() + 64), 0);
  EXPECT_EQ(slice(file, 2264 - 416, 416), read_bytes(p));

  // The root-key check comes first: nothing is written when it fails.
  EXPECT_EQ(krv_signature_file_fix_v3(p.c_str(), b().c_str(), dir.file("x").c_str()), 3454);
  EXPECT_EQ(krv_signature_file_fix_v3(nullptr, a().c_str(), dir.file("x").c_str()), -1);
  EXPECT_FALSE(exists(dir.file("x")));
  // An output that is the input or the signing key is refused before it is created.
  EXPECT_EQ(krv_signature_file_fix_v3(p.c_str(), a().c_str(), a().c_str()), -1);
  EXPECT_EQ(krv_signature_file_fix(p.c_str(), a().c_str(), p.c_str()), -1);
  EXPECT_EQ(read_bytes(a()), test_key(1024, 'A').file);
  EXPECT_EQ(read_bytes(p).size(), 416u);
  // The v2 form does not check, signs with any loadable key, and folds failures into -1.
  EXPECT_EQ(krv_signature_file_fix(p.c_str(), b().c_str(), dir.file("x").c_str()), 0);
  EXPECT_EQ(read_bytes(dir.file("x"))[0x19], 0);
  EXPECT_EQ(krv_signature_file_fix(p.c_str(), dir.file("nokey").c_str(), dir.file("y").c_str()),
            -1);
}

TEST_F(KeymaxPkg, V2MatricesHoldV2Digests) {
  std::string out = dir.file("v2");
  ASSERT_EQ(build(false, a(), b(), a(), out), 0);
  auto pkg = read_bytes(out);
  ASSERT_EQ(pkg.size(), 2264u);
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(slice(pkg, 0x738 + 16 + 48 * j + 0x10, 32), key_hash_v2(test_key(1024, 'A')));
    EXPECT_EQ(slice(pkg, 0x808 + 16 + 48 * j + 0x10, 32), key_hash_v2(test_key(1024, 'B')));
  }
  EXPECT_EQ(krv_sig_key_check(out.c_str(), a().c_str(), 1), 0);
  EXPECT_EQ(krv_sig_key_check_v3(out.c_str(), a().c_str(), 1), 3454);
  auto blk = slice(pkg, 16, 2248);
  EXPECT_EQ(library_verify(test_key(1024, 'A'), block_digest(blk), blk.data() + 64), 0);

  // A user key as signer fails the v2 check; the temporary is gone either way.
  EXPECT_EQ(build(false, a(), b(), b(), dir.file("v2b")), 3353);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"A", "B", "v2"}));
}

// Both builders refuse a slot that gives no usable entry before they create anything, whichever
// slot it is; with a null slot (the builders fill no defaults) as well.
TEST_F(KeymaxPkg, BuildersRefuseUnusableKeySlots) {
  const std::string text = dir.file("T"), fifo = dir.file("F");
  write_text(text, "N = 00\n");
  ASSERT_TRUE(make_special_file(fifo, false));
  struct Case {
    const char* name;
    size_t slot;
    const char* path;
    std::string why;
  } cases[] = {
      {"text file as root key 4", krv::kKeySigRkey4, text.c_str(),
       text + ": 7 bytes, not a usable binary key file"},
      {"FIFO as user key 2", krv::kKeySigUkey2, fifo.c_str(), fifo + ": not a regular file"},
      {"no user key 3", krv::kKeySigUkey3, nullptr, "(null): no key file given"},
  };
  const std::string out = dir.file("out"), ka = a(), kb = b();
  for (const Case& c : cases) {
    for (bool v3 : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (v3 ? ", v3" : ", v2"));
      std::vector<const char*> v(krv::kKeySigSlots, nullptr);
      for (size_t i = 0; i < 4; ++i) {
        v[krv::kKeySigRkey1 + i] = ka.c_str();
        v[krv::kKeySigUkey1 + i] = kb.c_str();
      }
      v[c.slot] = c.path;
      v[krv::kKeySigSkey] = ka.c_str();
      v[krv::kKeySigOutput] = out.c_str();
      testing::internal::CaptureStdout();
      int rc = v3 ? krv_key_max_sig_v3(v.data()) : krv_key_max_sig(v.data());
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "krv log: error! Illegal key file " + c.why + "\n");
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(dir.files(), (std::set<std::string>{"A", "B", "F", "T"}));
    }
  }
}

// A stage-sized block through the general writer: blob room 1208, 61440-byte payload.
TEST_F(KeymaxPkg, GeneralWriterStageBlock) {
  krv::BlkKeyArea area;
  ASSERT_TRUE(krv::signed_blk_key_area(a().c_str(), krv::signed_blk::kBlobRoom, area));
  EXPECT_EQ(area.bytes.size(), 1256u);
  EXPECT_EQ(area.key_type, 1);
  auto payload = pattern_bytes(61440, 5);
  auto blk = krv::signed_blk_assemble(krv::blk_params_signed(area, 128, payload));
  ASSERT_EQ(blk.size(), 0x728u + 61440);
  EXPECT_EQ(le32(blk, 0x34), 0x728u);
  EXPECT_EQ(slice(blk, 0x728, 61440), payload);

  mbedtls_rsa_context ctx;
  rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
  ASSERT_EQ(krv_pq_load_rsa_key_file(&ctx, a().c_str()), 0);
  ASSERT_EQ(krv::signed_blk_seal(blk, &ctx), 0);
  EXPECT_EQ(library_verify(test_key(1024, 'A'), block_digest(blk), blk.data() + 64), 0);

  // A header whose span leaves the block, or whose span does not start behind the signature.
  auto bad = blk;
  bad[0x2c] ^= 0x10;
  EXPECT_EQ(krv::signed_blk_seal(bad, &ctx), -1);
  bad = blk;
  krv::store_le32(bad, 0x1c, 96);
  krv::store_le32(bad, 0x2c, static_cast<uint32_t>(bad.size() - 96));
  EXPECT_EQ(krv::signed_blk_seal(bad, &ctx), -1);
  mbedtls_rsa_free(&ctx);

  // No room for the blob.
  EXPECT_FALSE(krv::signed_blk_key_area(a().c_str(), 1072, area));
  EXPECT_FALSE(krv::signed_blk_key_area(a().c_str(), -1, area));
}

}  // namespace
