// The signed-image checker in-process: the chain of signed blocks, the key-matrix header check,
// and whole v3 images made from the tool's stage signers and checked against efsgen3's files.
#include "verify/sig_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keys/keymax_pkg.h"
#include "image/ctrl_blk.h"
#include "keys/signed_blk.h"
#include "verify/signed_image_fixture.h"

namespace {

using namespace sig_test;
using krv::test::TempDir;

// Built by SetUpTestSuite and shared by the tests of the suite. small_bl2 uses it directly, so
// that helper can be called just from within a running SigCheck test.
Material* g_material = nullptr;

// A BL2 of 100 bytes signed by bl2sig3's worker into `out`: with a signing key file and a keymax
// package, or, with neither, in the digest-only form.
Bytes small_bl2(const std::string& out, const char* user_key = nullptr, const char* keymax = nullptr) {
  const std::string in = g_material->path("bl2.in");
  write_bytes(in, Bytes(100, 1));
  // Slots that are not set stay null, and null signing and keymax slots select the digest-only
  // form. The slots borrow their strings, so these must outlive the call.
  StageSigArgs a(kSigSlots, nullptr);
  a[kSigInput] = in.c_str();
  a[kSigUserKey] = user_key;
  a[kSigKeymax] = keymax;
  a[kSigOutput] = out.c_str();
  EXPECT_EQ(krv_bl2_sig_file_v3(a), 0);
  return read_bytes(out);
}

// The material is shared by the whole suite, while dir_ belongs to one test: the test framework
// makes a new fixture object per test, so no files carry over. Repeated calls of check() within a
// test do reuse dir_.
class SigCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before Material is built, so that its files and the later checks work under the same
    // setting.
    setenv("KRV_EFUSE_KEY", data_path("efuse_wrap_2048.txt").c_str(), 1);
    if (!g_material) g_material = new Material;
  }
  static const Material& m() { return *g_material; }

  // Runs the v3 image check on `image` against `efuse` (a file of the material), capturing its
  // output; the image is written to a fresh directory.
  struct Run {
    int rc;
    std::string out;
  };
  // The eFuse file is copied to dir_ so that whatever the checker creates beside it lands there
  // too, where dir_.files() can show it. Both files are overwritten by each call; other files in
  // dir_ are left alone.
  Run check(const Bytes& image, const std::string& efuse, bool v3 = true) {
    write_bytes(dir_.file("image.bin"), image);
    const std::string fuse = dir_.file("fuse.efuse");
    write_bytes(fuse, read_bytes(m().path(efuse)));
    const std::string img = dir_.file("image.bin");
    // The slots are the eFuse file, the image, an unused one and the format. They hold borrowed
    // pointers, which is why both paths are kept in named strings.
    krv::OptionVector opt{fuse.c_str(), img.c_str(), nullptr, v3 ? "v3" : nullptr};
    testing::internal::CaptureStdout();
    int rc = v3 ? krv_secure_boot_v3(opt) : krv_secure_boot(opt);
    // Pushes text still held by stdio into the capture before it is closed.
    std::fflush(stdout);
    return {rc, testing::internal::GetCapturedStdout()};
  }
  TempDir dir_;
};

// The chain check against the BL2 of a signed image: the keymax package block at 16, then the
// BL2 block at 0x8d8.
TEST_F(SigCheck, ChainOfASignedBl2PassesWithTheBl2PayloadOffset) {
  for (const char* pkg : {"user1.pkg", "k1024.pkg", "k4096.pkg"}) {
    SCOPED_TRACE(pkg);
    Bytes bl2 = m().bl2(pkg, false);
    // Starts at a value that is not a valid result here, so the check below shows that it was
    // written.
    uint32_t entry = 1;
    // The chain starts 16 bytes into the file, so the BL2 block at 0x8d8 in the file is at 0x8c8
    // in the chain.
    EXPECT_EQ(krv_sig_check_buffer_fix_x(std::span(bl2).subspan(16), {}, &entry), 0);
    EXPECT_EQ(entry, 0xff0u);
  }
}

TEST_F(SigCheck, ChainHeaderFieldsAndBoundsFailWithTheirCodes) {
  const Bytes good = m().bl2("user1.pkg", false);
  struct Case {
    const char* name;
    size_t at;  // offset within the chain (the keymax block starts at 0, the BL2 block at 0x8c8)
    int width;
    uint32_t value;
    int code;
  };
  // Each row changes one field and names the code of the check that must catch it. Values such as
  // 0xFFFFFFF0 are there for the bounds arithmetic: adding 0x10 in 32 bits would wrap to 0 and
  // look in range. The rows for the second block also show that the walk got past the first one.
  const Case cases[] = {
      {"magic", 0x00, 1, 'X', 13850},
      {"byte 0x0a", 0x0a, 1, 2, 13868},
      {"byte 0x0b", 0x0b, 1, 0, 13872},
      {"header size", 0x08, 1, 65, 13875},
      {"signature offset", 0x14, 4, 0x60, 13880},
      {"signature type 4", 0x10, 4, 4, 13886},
      {"RSA with area 0x300", 0x18, 4, 0x300, 13886},
      {"total 0", 0x04, 4, 0, sig_check_code::kBlockBounds},
      {"total past the region", 0x04, 4, 0xFFFFFFFF, sig_check_code::kBlockBounds},
      {"span start past the end", 0x1c, 4, 0xFFFFFFFF, sig_check_code::kBlockBounds},
      {"span length past the end", 0x2c, 4, 0x10000, sig_check_code::kBlockBounds},
      {"key area past the end", 0x24, 4, 0xFFFFFFF0, sig_check_code::kBlockBounds},
      {"key data past the end", 0x240 + 0x18, 2, 0xFFFF, sig_check_code::kBlockBounds},
      {"payload offset past the end", 0x34, 4, 0xFFFFFFFF, sig_check_code::kBlockBounds},
      {"second block magic", 0x8c8, 1, 'X', 13850},
      {"second block total", 0x8c8 + 4, 4, 0xFFFFFFFF, sig_check_code::kBlockBounds},
      {"second block key data", 0x8c8 + 0x240 + 0x18, 2, 0xFFF0, sig_check_code::kBlockBounds},
      {"second block span past its total", 0x8c8 + 0x1c, 4, 0x300, sig_check_code::kBlockBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, so the changes do not add up. `chain` is a view into it, so writing
    // there changes the copy.
    Bytes bl2 = good;
    std::span<uint8_t> chain = std::span(bl2).subspan(16);
    // The width picks a store of one, two or four bytes, little-endian for the wider ones.
    if (c.width == 1) chain[c.at] = static_cast<uint8_t>(c.value);
    else if (c.width == 2) krv::store_le16(chain, c.at, static_cast<uint16_t>(c.value));
    else krv::store_le32(chain, c.at, c.value);
    uint32_t entry = 1;
    testing::internal::CaptureStdout();
    int rc = krv_sig_check_buffer_fix_x(chain, {}, &entry);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.code) << log;
  }
}

TEST_F(SigCheck, ChainCutAtEveryRecordBoundaryFailsInsideTheBuffer) {
  const Bytes bl2 = m().bl2("user1.pkg", false);
  // Lengths are counted from the start of the chain; the entries written with - 16 are file
  // offsets converted to that. Pairs such as 63 and 64 lie on both sides of a boundary.
  for (size_t cut : {0u, 1u, 63u, 64u, 0x240u, 0x270u, 0x298u, 0x738u, 0x8c8u, 0x8c8u + 64, 0xb60u, 0xf7cu - 16,
                     0xff0u - 16, 0xfff0u - 16}) {
    SCOPED_TRACE(cut);
    // A copy of exactly `cut` bytes, so that the sanitizer sees any read past it.
    Bytes chain(bl2.begin() + 16, bl2.begin() + 16 + static_cast<long>(cut));
    uint32_t entry = 1;
    testing::internal::CaptureStdout();
    // The exact code depends on which record is cut, so just the failure itself is required.
    EXPECT_NE(krv_sig_check_buffer_fix_x(chain, {}, &entry), 0);
    // The text is dropped, but the capture has to be closed: starting a second one while it is
    // open aborts the test program.
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(SigCheck, KeymaxSignedOutsideItsRootMatrixDumpsBothAndFails) {
  // The v2 packager signs without checking that the signer is a root key.
  const std::string pair = m().path("pair.bin"), bad = m().path("bad_keymax.bin");
  Bytes km = read_bytes(m().path("keymax.bin"));
  // The last 416 bytes of the keymax package are two matrices of 208 bytes, the root matrix
  // followed by the user matrix.
  write_bytes(pair, Bytes(km.end() - 416, km.end()));
  const std::string user2 = data_path("user2.k2a");
  // Signs the genuine pair with user2, a key outside the root matrix. The signature itself is
  // good, so what must fail is the lookup of the signer.
  ASSERT_EQ(krv_signature_file_fix(pair.c_str(), user2.c_str(), bad.c_str()), 0);
  const std::string user1 = data_path("user1.k2a");
  Bytes bl2 = small_bl2(m().path("bad_bl2.sig"), user1.c_str(), bad.c_str());
  uint32_t entry = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(krv_sig_check_buffer_fix_x(std::span(bl2).subspan(16), {}, &entry), -1);
  std::string log = testing::internal::GetCapturedStdout();
  // The first block failed, so entry keeps the value it was given.
  EXPECT_EQ(entry, 1u);
  const std::string head = "krv log: PUK is not a valid root key!\nkrv log : keymax...\n";
  // An ASSERT, because the offsets computed below are valid just when the log starts with this
  // text.
  ASSERT_EQ(log.substr(0, head.size()), head);
  // 208 bytes of the matrix (13 full lines), the PUK line, 32 bytes of the digest, the last line.
  size_t puk = log.find("krv log : PUK...\n");
  ASSERT_NE(puk, std::string::npos);
  // Each dumped byte takes six characters, so the matrix takes 208 * 6 = 1248.
  EXPECT_EQ(log.substr(head.size(), puk - head.size()).size(), 208u * 6);
  // The PUK line has 17 characters, and the 32 digest bytes take 32 * 6 = 192.
  EXPECT_EQ(log.size(), puk + 17 + 32 * 6 + std::strlen("krv log : \n"));
  EXPECT_EQ(log.substr(log.size() - 11), "krv log : \n");
}

TEST_F(SigCheck, SecondBlockOutsideTheUserMatrixOrDigestOnlyFails) {
  // Signed by user2, a key the keymax package does not list.
  const std::string user2 = data_path("user2.k2a"), km = m().path("keymax.bin");
  Bytes bl2 = small_bl2(m().path("u2_bl2.sig"), user2.c_str(), km.c_str());
  uint32_t entry = 1;
  EXPECT_EQ(krv_sig_check_buffer_fix_x(std::span(bl2).subspan(16), {}, &entry), -1);
  // The keymax block passed and moved entry to the second block, which then failed. Compare the
  // test above, where entry stays at 1.
  EXPECT_EQ(entry, 0x8c8u);

  // A digest-only block behind a genuine keymax package proves nothing about its signer.
  Bytes good = m().bl2("user1.pkg", false);
  Bytes payload(0x100, 5);
  Bytes blk = krv::signed_blk_assemble(krv::blk_params_digest_only(payload));
  // Sealing with a null key fills in the digest without a signature, so the block is intact but
  // names no signer.
  ASSERT_EQ(krv::signed_blk_seal(blk, nullptr), 0);
  // File offset 0x8d8 is 16 + 0x8c8, the place where the chain expects its second block.
  std::memcpy(good.data() + 0x8d8, blk.data(), blk.size());
  entry = 1;
  EXPECT_EQ(krv_sig_check_buffer_fix_x(std::span(good).subspan(16), {}, &entry), -1);
}

TEST_F(SigCheck, DigestOnlyFirstBlockIsANormalCheck) {
  Bytes bl2 = small_bl2(m().path("plain_bl2.pkg"));
  uint32_t entry = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(krv_sig_check_buffer_fix_x(std::span(bl2).subspan(16), {}, &entry), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "krv log : normal check Ln = 13931\n");
  EXPECT_EQ(entry, 0xff0u);
  // One flipped bit must fail the check even in the digest-only form: leaving out the signature
  // does not leave out the digest.
  bl2[0x2000] ^= 1;
  testing::internal::CaptureStdout();
  EXPECT_NE(krv_sig_check_buffer_fix_x(std::span(bl2).subspan(16), {}, &entry), 0);
  testing::internal::GetCapturedStdout();
}

TEST_F(SigCheck, KeyMatrixHeaderCheck) {
  Bytes km = read_bytes(m().path("keymax.bin"));
  // The first half of the matrix pair is the root matrix; the last 208 bytes, left out here, are
  // the user matrix.
  const Bytes root(km.end() - 416, km.end() - 208);
  EXPECT_EQ(krv_pq_verify_key_matrix(root), 0);
  struct Case {
    size_t at;
    int width;
    uint32_t value;
  };
  // Each row spoils one header field of an otherwise genuine matrix, so a refusal can be put down
  // to that field.
  for (Case c : {Case{0, 1, 'X'}, {4, 1, 2}, {6, 2, 15}, {8, 4, 16}, {8, 4, 0x4001}, {0x0c, 1, 3}, {0x0d, 1, 47}}) {
    SCOPED_TRACE(c.at);
    Bytes b = root;
    if (c.width == 1) b[c.at] = static_cast<uint8_t>(c.value);
    else if (c.width == 2) krv::store_le16(b, c.at, static_cast<uint16_t>(c.value));
    else krv::store_le32(b, c.at, c.value);
    EXPECT_EQ(krv_pq_verify_key_matrix(b), -1);
  }
  // A buffer of 15 bytes must be refused for its length, although its content is genuine.
  EXPECT_EQ(krv_pq_verify_key_matrix(std::span(root).first(15)), -1);
}

// Compared for equality, not searched for, so an extra, lacking or reordered line fails the test.
// It also fixes the order of the steps: BL2 chain, FIP header, then the stages.
const char kPassLog[] =
    "krv log : BL2 check=0 entry=0xff0\n"
    "\nFIP HDR krv log : R-2048 check pass!\n"
    "BL30 krv log : R-2048 check pass!\n"
    "BL31 krv log : R-2048 check pass!\n"
    "BL32 krv log : R-2048 check pass!\n"
    "BL33 krv log : R-2048 check pass!\n";

TEST_F(SigCheck, ImagesPassAgainstTheirOwnEfuseFile) {
  // The eFuse file has to suit the image: aes.efuse for the encrypted form, plain.efuse for the
  // other. Both must give the same log.
  Run enc = check(assemble(m().spec("user1.pkg", true)), "aes.efuse");
  EXPECT_EQ(enc.rc, 0);
  EXPECT_EQ(enc.out, kPassLog);
  Run plain = check(assemble(m().spec("user1.pkg", false)), "plain.efuse");
  EXPECT_EQ(plain.rc, 0);
  EXPECT_EQ(plain.out, kPassLog);
  // Without BL32 its ToC entry has size 0 and is skipped without a name.
  Run no32 = check(assemble(m().spec("user1.pkg", true, false)), "aes.efuse");
  EXPECT_EQ(no32.rc, 0);
  EXPECT_EQ(no32.out.find("BL32"), std::string::npos);
  EXPECT_NE(no32.out.find("BL33 krv log : R-2048 check pass!\n"), std::string::npos);
  for (const char* pkg : {"k1024.pkg", "k4096.pkg"}) {
    SCOPED_TRACE(pkg);
    Run r = check(assemble(m().spec(pkg, true)), "aes.efuse");
    EXPECT_EQ(r.rc, 0) << r.out;
    // The size in the log follows the key of the package in use, so it shows that the smaller and
    // larger keys really were the ones checked.
    const std::string bits = std::string(pkg) == "k1024.pkg" ? "R-1024" : "R-4096";
    EXPECT_NE(r.out.find("FIP HDR krv log : " + bits + " check pass!\n"), std::string::npos) << r.out;
  }
  // No file is left beside the eFuse file: the ".raw" copy and its temporary are gone.
  EXPECT_EQ(dir_.files(), (std::set<std::string>{"fuse.efuse", "image.bin"}));
}

TEST_F(SigCheck, WrongEfuseOrWrongEncryptionFailsTheRootKeyHash) {
  const Bytes enc = assemble(m().spec("user1.pkg", true));
  const Bytes plain = assemble(m().spec("user1.pkg", false));
  // Each pairing is wrong in its own way: another eFuse file, an encrypted eFuse file with a plain
  // image, and the reverse. All end at the same check, with code 20836.
  EXPECT_EQ(check(enc, "other.efuse").rc, 20836);
  EXPECT_EQ(check(plain, "aes.efuse").rc, 20836);
  EXPECT_EQ(check(enc, "plain.efuse").rc, 20836);
  // The last argument selects the v2 checker. A v3 image will do here, because the root-key hash
  // is refused with the v2 code 20580 before the differences in format matter.
  EXPECT_EQ(check(plain, "other.efuse", false).rc, 20580);
}

TEST_F(SigCheck, EncryptedHeaderNeedsAnEfuseAesKey) {
  ImageSpec s = m().spec("user1.pkg", false);
  // Encrypts just the header of an otherwise plain image. The root-key hash therefore still
  // matches plain.efuse, and the run gets as far as the header before it fails.
  s.encrypt_header = true;
  Run r = check(assemble(s), "plain.efuse");
  EXPECT_EQ(r.rc, sig_check_code::kHeaderNoAesKey);
  EXPECT_NE(r.out.find("FIP HDR krv log : FIP header is encrypted and the eFuse pattern holds no AES key\n"
                       "krv log : R-2048 check fail!\n"),
            std::string::npos)
      << r.out;
}

// One changed byte in each signed span fails that span's step; the stage checks still print
// every stage and the result is the first failing stage's code.
TEST_F(SigCheck, ChangedByteInEachSignedSpanFailsItsStep) {
  for (bool enable : {true, false}) {
    const ImageSpec spec = m().spec("user1.pkg", enable);
    const Bytes good = assemble(spec);
    // The stages lie end to end behind the 0x4000-byte FIP header, so each offset is the previous
    // one plus that stage's size. The rows below depend on this layout.
    const size_t bl30 = kFip + 0x4000, bl31 = bl30 + spec.stage[0].size();
    const size_t bl32 = bl31 + spec.stage[1].size(), bl33 = bl32 + spec.stage[2].size();
    struct Case {
      const char* name;
      size_t at;
      int code;
      const char* line;
    };
    // The codes tell the steps apart: 14005 for a signed-block chain, 20836 for the root-key hash,
    // 14316 for the signature of the FIP header or a stage record and 14333 for a stage payload.
    // In the BL2 rows entry shows how far the chain got: a changed payload fails in the second
    // block (0x8c8), a changed user matrix in the first (still 1). Lines that include the next
    // stage's pass show that checking goes on after a failure.
    const Case cases[] = {
        {"BL2 payload", 0x2000, 14005, "krv log : sig check failed...\nkrv log : BL2 check=14005 entry=0x8c8\n"},
        {"user key matrix", 0x808 + 0x30, 14005, "krv log : BL2 check=14005 entry=0x1\n"},
        {"root key matrix", 0x738 + 0x30, 20836, ""},
        {"FIP header", kFip + 0x100, 14316, "FIP HDR krv log : R-2048 check fail!\n"},
        {"BL30 block", bl30 + 0x1800, 14005, "BL30 krv log : sig check failed...\nkrv log : R-2048 check fail!\n"},
        {"BL31 image header", bl31 + 0x40, 14316, "BL31 krv log : R-2048 check fail!\nBL32 krv log : R-2048 check pass!\n"},
        {"BL31 payload", bl31 + 0x400, enable ? 14333 : 14333, "BL31 krv log : R-2048 check fail!\n"},
        {"BL32 payload", bl32 + 0x300, 14333, "BL32 krv log : R-2048 check fail!\nBL33 krv log : R-2048 check pass!\n"},
        {"BL33 image header", bl33 + 0x20, 14316, "BL33 krv log : R-2048 check fail!\n"},
        {"BL32 image header", bl32 + 0x60, 14316, "BL32 krv log : R-2048 check fail!\n"},
        {"BL33 payload", bl33 + 0x290 + 0x1000, 14333, "BL33 krv log : R-2048 check fail!\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enable ? " enable" : ""));
      Bytes img = good;
      // Offsets are file offsets, and a single bit changes, so the lengths and layout of the image
      // stay as they were.
      img[c.at] ^= 0x01;
      Run r = check(img, enable ? "aes.efuse" : "plain.efuse");
      EXPECT_EQ(r.rc, c.code);
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
  }
}

TEST_F(SigCheck, BadTocEntriesFailTheirStageOnly) {
  struct Case {
    const char* name;
    uint64_t offset, size;
  };
  for (Case c : {Case{"size past the end", 0x4000, 0x10000000}, {"offset 0xFFFFFFFF", 0xFFFFFFFF, 0x800},
                 {"both huge", ~0ull, ~0ull}, {"offset 0, inside the header", 0, 0x800}}) {
    SCOPED_TRACE(c.name);
    ImageSpec s = m().spec("user1.pkg", false);
    Bytes img = assemble(s);
    // Rewrite BL31's entry and sign the header again.
    Bytes hdr(img.begin() + kFip, img.begin() + kFip + 0x4000);
    put_le64(hdr, 0x20 + 40 + 0x10, c.offset);
    put_le64(hdr, 0x20 + 40 + 0x18, c.size);
    krv::RsaCtx rsa;
    ASSERT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, s.signer.c_str()), 0);
    Bytes d = krv::test::sha256(hdr.data() + 0x10, 0x4000 - 256 - 0x10);
    ASSERT_EQ(rsa_pkcs1_sign(&rsa.ctx, d.data(), hdr.data() + 0x4000 - 256), 0);
    std::memcpy(img.data() + kFip, hdr.data(), hdr.size());
    Run r = check(img, "plain.efuse");
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.out.find("BL33 krv log : R-2048 check pass!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.rc, sig_check_code::kTocBounds) << r.out;
    EXPECT_NE(r.out.find("BL31 krv log : ToC entry 1 (offset "), std::string::npos) << r.out;
  }
}

// Out-of-range values in records that are themselves correctly signed.
TEST_F(SigCheck, SignedFieldsOutOfRangeFailTheirStageOnly) {
  auto resign_stage = [](Bytes& stage, const std::string& signer) {
    krv::RsaCtx rsa;
    ASSERT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, signer.c_str()), 0);
    Bytes d = krv::test::sha256(stage.data() + 0x10, 0x290 - 256 - 0x10);
    ASSERT_EQ(rsa_pkcs1_sign(&rsa.ctx, d.data(), stage.data() + 0x290 - 256), 0);
  };
  struct Case {
    const char* name;
    bool key_words;  // change the word count of BL31's key in its record, else its payload size
    uint64_t value;
    int code;
  };
  const ImageSpec base = m().spec("user1.pkg", false);
  const uint64_t fits = base.stage[1].size() - 0x290;
  for (Case c : {Case{"key word count 0", true, 0, 14316}, {"key word count 0xFFFFFFFF", true, 0xFFFFFFFF, 14316},
                 {"key word count 33", true, 33, 14316}, {"payload size one past the stage", false, fits + 1,
                 sig_check_code::kStageBounds}, {"payload size 2^64 - 1", false, ~0ull, sig_check_code::kStageBounds}}) {
    SCOPED_TRACE(c.name);
    ImageSpec s = base;
    if (c.key_words) {
      krv::store_le32(s.stage_key[1], 0x408, static_cast<uint32_t>(c.value));
    } else {
      put_le64(s.stage[1], 0x20, c.value);
      resign_stage(s.stage[1], s.signer);
    }
    Run r = check(assemble(s), "plain.efuse");
    EXPECT_EQ(r.rc, c.code) << r.out;
    EXPECT_NE(r.out.find("BL31 "), std::string::npos);
    EXPECT_NE(r.out.find("BL32 krv log : R-2048 check pass!\n"), std::string::npos) << r.out;
  }
}

TEST_F(SigCheck, TruncatedImagesFailWithoutReadingPastThem) {
  const Bytes good = assemble(m().spec("user1.pkg", true));
  // The lengths end before, inside and just behind the FIP header, and then among the stages.
  for (size_t cut : {0u, 0x8d8u, 0x10000u, 0x13fffu, 0x14000u, 0x14800u, 0x16000u}) {
    SCOPED_TRACE(cut);
    Run r = check(Bytes(good.begin(), good.begin() + static_cast<long>(cut)), "aes.efuse");
    EXPECT_NE(r.rc, 0);
    // 0x14000 is the shortest length that is not refused as too short. Longer cuts fail at a later
    // check, whose code depends on where the cut falls.
    if (cut < 0x14000) {
      EXPECT_EQ(r.rc, sig_check_code::kImageShort);
    }
  }
}

TEST_F(SigCheck, UnwrapWritesNoFileAndTouchesNoneBesideTheEfuseFile) {
  const Bytes img = assemble(m().spec("user1.pkg", true));
  // The name the unwrapped copy once had is neither needed nor touched.
  krv::test::write_text(dir_.file("fuse.efuse.raw"), "mine");
  Run r = check(img, "aes.efuse");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(read_bytes(dir_.file("fuse.efuse.raw")), Bytes({'m', 'i', 'n', 'e'}));
  std::remove(dir_.file("fuse.efuse.raw").c_str());

  // An eFuse file wrapped with another key: the unwrap's code and nothing left behind.
  write_bytes(dir_.file("image.bin"), img);
  write_bytes(dir_.file("bad.efuse"), read_bytes(m().path("otherwrap.efuse")));
  const std::string f = dir_.file("bad.efuse"), i = dir_.file("image.bin");
  krv::OptionVector opt{f.c_str(), i.c_str(), nullptr, "v3"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(krv_secure_boot_v3(opt), 2148);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(dir_.files(), (std::set<std::string>{"bad.efuse", "fuse.efuse", "image.bin"}));
}

}  // namespace

namespace {

// The v2 checker writes R2048 without a hyphen, and these images have no BL32 line. Like kPassLog
// it is compared for equality.
const char kV2PassLog[] =
    "krv log : BL2 check=0 entry=0xff0\n"
    "\nFIP HDR krv log : R2048 check pass!\n"
    "BL30 krv log : R2048 check pass!\n"
    "BL31 krv log : R2048 check pass!\n"
    "BL33 krv log : R2048 check pass!\n";

TEST_F(SigCheck, V2ImagesFromTheV2BuilderPass) {
  // The false at the end makes check() call krv_secure_boot and leave the format slot null.
  Run plain = check(m().v2_image("user1.pkg", false), "plain.efuse", false);
  EXPECT_EQ(plain.rc, 0);
  EXPECT_EQ(plain.out, kV2PassLog);
  Run enc = check(m().v2_image("user1.pkg", true), "aes.efuse", false);
  EXPECT_EQ(enc.rc, 0);
  EXPECT_EQ(enc.out, kV2PassLog);
  EXPECT_EQ(check(m().v2_image("user1.pkg", false), "other.efuse", false).rc, 20580);
}

TEST_F(SigCheck, V2HeaderAndStageFailures) {
  const Bytes good = m().v2_image("user1.pkg", false);
  // ToC entries of the plain header, read the way the checker leaves them.
  struct Case {
    const char* name;
    size_t at;
    int code;
    const char* line;
  };
  // Stages lie at header offsets 0x4000, 0x8000 and 0xC000 (each padded to 16 KiB).
  const Case cases[] = {
      {"header block", kFip + 0x20, 2148, "FIP HDR krv log : R2048 check fail with ERR = 2148\n"},
      {"header ciphertext", kFip + 0x1000, 14168, "FIP HDR krv log : R2048 check pass!\n"},
      {"BL31 block", kFip + 0x8000 + 0x30, 2148, "BL31 krv log : R2048 check fail with ERR = 2148\nBL33 "},
      {"BL31 payload", kFip + 0x8000 + 0x300, 14168, "BL31 krv log : R2048 check pass!\nBL33 "},
  };
  // Each pair of rows hits the 512-byte block at the start of an item and then the data behind it.
  // A changed block cannot be unwrapped and gives 2148. Changed data gives 14168 although the log
  // has already printed a pass, because that line speaks for the block alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = good;
    img[c.at] ^= 0x01;
    Run r = check(img, "plain.efuse", false);
    EXPECT_EQ(r.rc, c.code);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
  // A stage stored with its block in the clear prints its name and nothing else, and fails.
  {
    Bytes img = good;
    krv::RsaCtx rsa;
    ASSERT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, m().path("user1.pkg").c_str()), 0);
    // Unwraps the BL31 block in place, so the image now holds its clear form while the other bytes
    // stay the same. The checker must not take an already clear block for a good one.
    ASSERT_EQ(krv_ctrl_blk_unwrap(std::span(img).subspan(kFip + 0x8000, 512), &rsa.ctx), 0);
    Run r = check(img, "plain.efuse", false);
    EXPECT_EQ(r.rc, 14156);
    EXPECT_NE(r.out.find("BL30 krv log : R2048 check pass!\nBL31 BL33 krv log : R2048 check pass!\n"),
              std::string::npos)
        << r.out;
  }
  // A header stored with its block in the clear is not accepted.
  Bytes plain_block = good;
  krv::RsaCtx rsa;
  ASSERT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, m().path("user1.pkg").c_str()), 0);
  std::span<uint8_t> blk = std::span(plain_block).subspan(kFip, 512);
  // The same change made to the block of the FIP header. This time the run fails at the header,
  // with the same code 14156.
  ASSERT_EQ(krv_ctrl_blk_unwrap(blk, &rsa.ctx), 0);
  EXPECT_EQ(check(plain_block, "plain.efuse", false).rc, 14156);
}

}  // namespace

namespace {

TEST_F(SigCheck, EfuseFilesCutShortFailWithoutARawCopy) {
  const Bytes img = assemble(m().spec("user1.pkg", true));
  const Bytes fuse = read_bytes(m().path("aes.efuse"));
  // Lengths around 512, plus an empty file and 1023. The source file must hold at least 1023 bytes
  // for the copy below to stay in range.
  for (size_t cut : {0u, 100u, 511u, 512u, 513u, 1023u}) {
    SCOPED_TRACE(cut);
    write_bytes(dir_.file("cut.efuse"), Bytes(fuse.begin(), fuse.begin() + static_cast<long>(cut)));
    write_bytes(dir_.file("image.bin"), img);
    const std::string f = dir_.file("cut.efuse"), i = dir_.file("image.bin");
    krv::OptionVector opt{f.c_str(), i.c_str(), nullptr, "v3"};
    testing::internal::CaptureStdout();
    int rc = krv_secure_boot_v3(opt);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, 0) << log;
    // Just the empty file has a fixed code; the others need only fail.
    if (cut == 0) {
      EXPECT_EQ(rc, 20772);
    }
    // The run was started without check(), so there is no fuse.efuse here, and the listing would
    // show a raw copy left by a failed unwrap.
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"cut.efuse", "image.bin"}));
  }
}

TEST_F(SigCheck, ItemChecksRefuseWhatTheyCannotCheck) {
  Bytes hdr(0x4000, 0);
  Bytes stage(0x1000, 0);
  // The item checks read the FIP header through these globals, which are normally set before the
  // stages are reached. They are views of the local buffer, not copies.
  g_pFIPHdrv3 = hdr;
  g_pFIPHdr = hdr;
  testing::internal::CaptureStdout();
  // Three refusals in a row: an empty stage, index 4 where the stages are 0 to 3, and a stage of
  // 0x28f bytes, one less than its record needs.
  const int none = krv_sig_check_buffer_v3({}, 1);
  const int index = krv_sig_check_buffer_v3(stage, 4);
  const int too_short = krv_sig_check_buffer_v3(std::span(stage).first(0x28f), 1);
  // A v2 stage whose key digest names none of the ten key records.
  std::memset(hdr.data() + 0x0C80 + 32 * 2, 0x11, 32);
  const int no_key = krv_sig_check_buffer(stage, 2);
  std::string log = testing::internal::GetCapturedStdout();
  // Cleared before hdr goes out of scope, so that no later test works on a dangling view.
  g_pFIPHdrv3 = {};
  g_pFIPHdr = {};
  // The results were kept until the capture was closed, so that a failure message does not end up
  // in the captured text.
  EXPECT_EQ(none, 14216);
  EXPECT_EQ(index, 14254);
  EXPECT_EQ(too_short, sig_check_code::kStageBounds);
  EXPECT_EQ(no_key, sig_check_code::kNoStageKey);
  EXPECT_NE(log.find("krv log : R-0 check fail!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("krv log : no key record of the FIP header matches stage 2\n"), std::string::npos) << log;
}

}  // namespace

namespace {

// An unsigned signed-block file that carries a copy of the genuine matrix pair at its first
// block's payload offset, digest sealed again: the root-key hash matches, but no key signed
// anything.
Bytes unsigned_with_planted_matrices(Bytes file, const Bytes& keymax) {
  const uint32_t payload = krv::load_le32(file, 16 + 0x34);
  std::memcpy(file.data() + 16 + payload, keymax.data() + keymax.size() - 416, 416);
  const uint32_t total = krv::load_le32(file, 16 + 4);
  EXPECT_EQ(krv::signed_blk_seal(std::span(file).subspan(16, total), nullptr), 0);
  return file;
}

TEST_F(SigCheck, KeymaxPackageThatOnlyCarriesADigestFails) {
  const Bytes keymax = read_bytes(m().path("keymax.bin"));
  const Bytes digest_only = small_bl2(m().path("unsigned_bl2.pkg"));

  ImageSpec s = m().spec("user1.pkg", false);
  ImageSpec bl2_case = s;
  bl2_case.bl2 = unsigned_with_planted_matrices(digest_only, keymax);
  Run r = check(assemble(bl2_case), "plain.efuse");
  EXPECT_EQ(r.rc, sig_check_code::kChainUnsigned);
  EXPECT_EQ(r.out, "krv log : normal check Ln = 13931\nkrv log : BL2 check=0 entry=0xff0\n"
                   "krv log : BL2 keymax package is not signed\n");

  ImageSpec bl30_case = s;
  {
    const std::string b_in = m().path("bl30u.in"), b_out = m().path("bl30u.pkg");
    write_bytes(b_in, Bytes(3000, 3));
    StageSigArgs b(kSigSlots, nullptr);
    b[kSigInput] = b_in.c_str();
    b[kSigOutput] = b_out.c_str();
    ASSERT_EQ(krv_bl30_bl40_sig_file(b, 0x30), 0);
    bl30_case.stage[0] = unsigned_with_planted_matrices(read_bytes(b_out), keymax);
  }
  r = check(assemble(bl30_case), "plain.efuse");
  EXPECT_EQ(r.rc, sig_check_code::kChainUnsigned);
  // The line gives the size of the BL2's verified key, never one read from the unsigned BL30.
  EXPECT_NE(r.out.find("BL30 krv log : BL30 keymax package is not signed\nkrv log : R-2048 check fail!\n"
                       "BL31 krv log : R-2048 check pass!\n"),
            std::string::npos)
      << r.out;
}

}  // namespace

namespace {

const std::string kOk = "krv log : R-2048 check pass!\n";

// The image spec with three DDR blobs, one of each kind.
ImageSpec with_ddr(ImageSpec s) {
  s.ddr = {{"KRV0", krv::test::pattern_bytes(0x1000, 1)},
           {"eaea", krv::test::pattern_bytes(0x2800, 2)},
           {"ABCD", krv::test::pattern_bytes(0x900, 3)}};
  return s;
}

// The BL2 of an outside key X whose first block names X's matrices and leaves the genuine ones
// at 0x738 (plain).
Bytes outside_key_bl2(const Bytes& genuine_plain_bl2) {
  return krv::test::forge_outside_key_chain(g_material->bl2("x.pkg", false), genuine_plain_bl2,
                                            g_material->path("x.k1a"));
}

TEST_F(SigCheck, OutsideKeyChainWithTheGenuineRootMatrixAt0x738FailsTheRootKeyHash) {
  const Bytes genuine = m().bl2("user1.pkg", false);
  const Bytes forged = outside_key_bl2(genuine);
  // The chain is consistent in itself: X signed both blocks and X stands in its own matrices.
  uint32_t entry = 1;
  EXPECT_EQ(krv_sig_check_buffer_fix_x(std::span(forged).subspan(16), {}, &entry), 0);
  EXPECT_EQ(entry, 0xff0u);
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable ? "enable" : "plain");
    ImageSpec s = m().spec("user1.pkg", enable);
    s.bl2 = forged;
    if (enable) krv::test::aes_zero_iv(m().aes_key, s.bl2, true);
    s.signer = m().path("x.k1a");
    Run r = check(assemble(s), enable ? "aes.efuse" : "plain.efuse");
    EXPECT_EQ(r.rc, 20836);
    EXPECT_EQ(r.out, "");
  }
  // The v2 check takes the root matrix the same way.
  Bytes v2 = m().v2_image("user1.pkg", false);
  std::copy(forged.begin(), forged.end(), v2.begin());
  EXPECT_EQ(check(v2, "plain.efuse", false).rc, 20580);
}

TEST_F(SigCheck, KeyMatricesOutsideTheSignedSpanFail) {
  // X's own BL2, its first block signed again over a span that ends before the matrices.
  Bytes bl2 = m().bl2("x.pkg", false);
  std::span<uint8_t> blk = std::span(bl2).subspan(16, 0x8c8);
  krv::store_le32(blk, 0x2c, krv::load_le32(blk, 0x34) - krv::load_le32(blk, 0x1c));
  krv::RsaCtx rsa;
  ASSERT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, m().path("x.k1a").c_str()), 0);
  ASSERT_EQ(krv::signed_blk_seal(blk, &rsa.ctx), 0);
  uint32_t entry = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(krv_sig_check_buffer_fix_x(std::span(bl2).subspan(16), {}, &entry), sig_check_code::kUnsignedMatrices);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "krv log : signed block key matrices at 0x728 lie outside its signed span 0xc0+0x668\n");
}

// The header is checked with the key the chain verified as the BL2's signer; a BL2 block whose
// key lies elsewhere while 0xb70 holds another key fails before the header is read.
TEST_F(SigCheck, KeyAt0xb70MustBeTheVerifiedBl2Signer) {
  ImageSpec s = m().spec("user1.pkg", false);
  const Bytes x_bl2 = m().bl2("x.pkg", false);
  const Bytes x_key(x_bl2.begin() + 0xb70, x_bl2.begin() + 0xb70 + 1036);
  std::span<uint8_t> blk = std::span(s.bl2).subspan(0x8d8, 0x10000 - 0x8d8);
  const size_t key_at = 0x2000;  // inside the BL2 block's signed payload
  std::copy_n(s.bl2.begin() + 0xb70, 1036, s.bl2.begin() + 0x8d8 + key_at);
  krv::store_le16(blk, 0x240 + 0x18, static_cast<uint16_t>(key_at));
  std::copy(x_key.begin(), x_key.end(), s.bl2.begin() + 0xb70);
  krv::RsaCtx rsa;
  ASSERT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, data_path("user1.k2a").c_str()), 0);
  ASSERT_EQ(krv::signed_blk_seal(blk.first(krv::load_le32(blk, 4)), &rsa.ctx), 0);
  s.signer = m().path("x.k1a");
  Run r = check(assemble(s), "plain.efuse");
  EXPECT_EQ(r.rc, sig_check_code::kSignerMismatch);
  EXPECT_EQ(r.out, "krv log : BL2 check=0 entry=0xff0\n"
                   "krv log : the key at BL2 offset 0xb70 is not the key that signed the BL2\n");
}

// BL30 carries its own keymax package, and the header records no key for it: it passes only
// with the BL2's root-key hash, user matrix and signer.
TEST_F(SigCheck, Bl30OfAnotherChainFails) {
  for (bool enable : {false, true}) {
    const Bytes genuine_bl30 = m().bl30("user1.pkg", 3000, false);
    Bytes outside = krv::test::forge_outside_key_chain(m().bl30("x.pkg", 3000, false), genuine_bl30,
                                                       m().path("x.k1a"));
    if (enable) {
      // Chunk-encrypted as bl30enc does it, with the package's AES key.
      for (size_t at = 0; at < outside.size(); at += 2048)
        krv::test::aes_zero_iv(m().aes_key, std::span(outside).subspan(at, std::min<size_t>(2048, outside.size() - at)),
                               true);
    }
    struct Case {
      const char* name;
      Bytes bl30;
      int code;
      std::string line;
    };
    const Case cases[] = {
        {"outside key X", outside, 20836, "BL30 keymax root key hash differs from the eFuse's"},
        {"same roots, another package", m().bl30("y.pkg", 3000, enable), sig_check_code::kBl30UserMatrix,
         "BL30 keymax package carries another user key matrix than the BL2's"},
        {"same keymax, another user key", m().bl30("k1024.pkg", 3000, enable), sig_check_code::kBl30Signer,
         "BL30 is signed by another key than the BL2"},
        // Under another AES key it decrypts to garbage: the line still gives the BL2 key's size.
        {"another AES key", m().bl30("user2.pkg", 3000, true), 20836,
         "BL30 keymax root key hash differs from the eFuse's"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enable ? " enable" : ""));
      ImageSpec s = m().spec("user1.pkg", enable);
      ASSERT_EQ(c.bl30.size(), s.stage[0].size());
      s.stage[0] = c.bl30;
      Run r = check(assemble(s), enable ? "aes.efuse" : "plain.efuse");
      EXPECT_EQ(r.rc, c.code);
      EXPECT_EQ(r.out, "krv log : BL2 check=0 entry=0xff0\n\nFIP HDR " + kOk + "BL30 krv log : " + c.line +
                           "\nkrv log : R-2048 check fail!\nBL31 " + kOk + "BL32 " + kOk + "BL33 " + kOk);
    }
  }
}

TEST_F(SigCheck, DdrBlobsAreCheckedAgainstTheHeadersDigests) {
  for (bool enable : {false, true}) {
    const ImageSpec s = with_ddr(m().spec("user1.pkg", enable));
    const Bytes good = assemble(s);
    const std::string efuse = enable ? "aes.efuse" : "plain.efuse";
    Run pass = check(good, efuse);
    EXPECT_EQ(pass.rc, 0) << pass.out;
    EXPECT_EQ(pass.out, std::string(kPassLog));
    const Bytes hdr = krv::test::plain_fip_header_v3(good, enable ? m().aes_key : Bytes{});
    for (size_t n = 0; n < 3; ++n) {
      const uint32_t offset = krv::load_le32(hdr, 0x17A0 + 64 * n + 8);
      const uint32_t length = krv::load_le32(hdr, 0x17A0 + 64 * n + 12);
      SCOPED_TRACE(s.ddr[n].first + (enable ? " enable" : ""));
      Bytes bad = good;
      bad[kFip + offset + length - 1] ^= 0x80;
      Run r = check(bad, efuse);
      EXPECT_EQ(r.rc, sig_check_code::kDdrDigest);
      char line[160];
      std::snprintf(line, sizeof line,
                    "krv log : DDR entry %zu (offset 0x%x, length 0x%x): the SHA-256 of its blob differs from the "
                    "entry's\n",
                    n, offset, length);
      EXPECT_EQ(r.out, kPassLog + std::string(line));
    }
  }
}

TEST_F(SigCheck, DdrEntriesThatAreNoneOrLieOutsideFail) {
  const Bytes good = assemble(with_ddr(m().spec("user1.pkg", false)));
  struct Case {
    const char* name;
    size_t at;  // header offset of the field
    int width;
    uint32_t value;
    const char* line;
  };
  const Case cases[] = {
      {"entry 1 inside the header", 0x17A0 + 64 + 8, 4, 0x3000,
       "krv log : DDR entry 1 (offset 0x3000, length 0x2800) is no DDR firmware entry behind the header inside "
       "the image\n"},
      {"entry 2 past the image", 0x17A0 + 128 + 12, 4, 0xFFFFFFF0,
       "krv log : DDR entry 2 (offset 0x8000, length 0xfffffff0) is no DDR firmware entry behind the header inside "
       "the image\n"},
      {"entry 0 without its magic", 0x17A0, 4, 0,
       "krv log : DDR entry 0 (offset 0x4000, length 0x1000) is no DDR firmware entry behind the header inside "
       "the image\n"},
      {"count 11", 0x1794, 2, 11, "krv log : DDR table counts 11 entries, more than 10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = good;
    if (c.width == 2) krv::store_le16(std::span(img).subspan(kFip), c.at, static_cast<uint16_t>(c.value));
    else krv::store_le32(std::span(img).subspan(kFip), c.at, c.value);
    krv::test::resign_fip_header_v3(img, m().path("user1.pkg"));
    Run r = check(img, "plain.efuse");
    EXPECT_EQ(r.rc, sig_check_code::kDdrBounds);
    EXPECT_EQ(r.out, kPassLog + std::string(c.line));
  }
}

}  // namespace
