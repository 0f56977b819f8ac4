// rsa_private and rsa_pkcs1_sign against the Mbed TLS steps they replaced, kept here as the
// reference: every key form, every broken CRT value and every failing key must give the same
// bytes and the same code as before.
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <functional>
#include <string>
#include <vector>

#include "keys/rsa_key.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using krv::test::data_path;
using krv::test::pattern_bytes;

// ---- the former operation, Mbed TLS only -----------------------------------------------------

struct Mpis {
  // No function here needs more than four numbers from one set; composite_p needs six and takes
  // two sets. All four are initialised up front, so the destructor can free them on every early
  // return, used or not.
  mbedtls_mpi v[4];
  Mpis() {
    for (auto& x : v) mbedtls_mpi_init(&x);
  }
  ~Mpis() {
    for (auto& x : v) mbedtls_mpi_free(&x);
  }
};

// Computes T^D mod N from the two half-size powers and joins them as t2 + Q * ((t1 - t2) * QP mod
// P). With P = 5, Q = 11, DP = 3, DQ = 7, QP = 1 and T = 2: t1 = 3, t2 = 7, h = -4 mod 5 = 1, so
// out = 11 + 7 = 18, which is 2^7 mod 55. The first failing step's code is returned and the later
// steps are skipped.
int old_crt(mbedtls_rsa_context* ctx, const mbedtls_mpi* t, mbedtls_mpi* out) {
  Mpis m;
  mbedtls_mpi *t1 = &m.v[0], *t2 = &m.v[1], *h = &m.v[2];
  // The library fills RP on the first call with a constant that belongs to P and reuses it
  // afterwards, so P must not change once an operation has run. The same holds for RQ with Q and
  // RN with N.
  int ret = mbedtls_mpi_exp_mod(t1, t, &ctx->DP, &ctx->P, &ctx->RP);
  if (ret == 0) ret = mbedtls_mpi_exp_mod(t2, t, &ctx->DQ, &ctx->Q, &ctx->RQ);
  if (ret == 0) ret = mbedtls_mpi_sub_mpi(h, t1, t2);
  if (ret == 0) ret = mbedtls_mpi_mul_mpi(t1, h, &ctx->QP);
  // The difference can be negative; the library's mod brings it back into 0 to P - 1, which keeps
  // the sum below at zero or more. A zero P is refused as a division by zero.
  if (ret == 0) ret = mbedtls_mpi_mod_mpi(h, t1, &ctx->P);
  if (ret == 0) ret = mbedtls_mpi_mul_mpi(t1, h, &ctx->Q);
  if (ret == 0) ret = mbedtls_mpi_add_mpi(out, t1, t2);
  return ret;
}

// True when x mod (m - 1) equals want exactly. A want that is congruent but not reduced gives
// false, and so does a failing library call, for example m = 1, where the divisor is zero.
bool old_mod_pred_is(const mbedtls_mpi* x, const mbedtls_mpi* m, const mbedtls_mpi* want) {
  Mpis t;
  return mbedtls_mpi_sub_int(&t.v[0], m, 1) == 0 && mbedtls_mpi_mod_mpi(&t.v[1], x, &t.v[0]) == 0 &&
         mbedtls_mpi_cmp_mpi(&t.v[1], want) == 0;
}

// Decides whether the CRT values fit N, E and D, going from sign and parity tests to
// multiplications and divisions. A library error counts as inconsistent, which just sends
// old_exponent to the plain power.
bool old_consistent(const mbedtls_rsa_context* ctx) {
  const mbedtls_mpi *p = &ctx->P, *q = &ctx->Q;
  if (mbedtls_mpi_cmp_int(p, 1) <= 0 || mbedtls_mpi_cmp_int(q, 1) <= 0) return false;
  // The library's modular power takes only odd moduli, so an even prime slot could not be used
  // anyway.
  if (mbedtls_mpi_get_bit(p, 0) == 0 || mbedtls_mpi_get_bit(q, 0) == 0) return false;
  if (mbedtls_mpi_cmp_int(&ctx->E, 3) < 0 || mbedtls_mpi_get_bit(&ctx->E, 0) == 0) return false;
  if (mbedtls_mpi_cmp_int(&ctx->DP, 0) <= 0 || mbedtls_mpi_cmp_int(&ctx->DQ, 0) <= 0) return false;
  Mpis t;
  mbedtls_mpi *x = &t.v[0], *r = &t.v[1], *one = &t.v[2];
  if (mbedtls_mpi_lset(one, 1) != 0) return false;
  if (mbedtls_mpi_mul_mpi(x, p, q) != 0 || mbedtls_mpi_cmp_mpi(x, &ctx->N) != 0) return false;
  // DP and DQ must be the reduced remainders of D, for example D = 7 with P = 5 needs DP = 7 mod 4
  // = 3.
  if (!old_mod_pred_is(&ctx->D, p, &ctx->DP) || !old_mod_pred_is(&ctx->D, q, &ctx->DQ)) return false;
  if (mbedtls_mpi_mul_mpi(x, &ctx->QP, q) != 0 || mbedtls_mpi_mod_mpi(r, x, p) != 0 ||
      mbedtls_mpi_cmp_int(r, 1) != 0)
    return false;
  // D * E must leave 1 modulo both P - 1 and Q - 1. For prime P and Q this makes the power with E
  // undo the power with D; primality itself is not tested here, which is why old_exponent still
  // checks the result.
  if (mbedtls_mpi_mul_mpi(x, &ctx->D, &ctx->E) != 0) return false;
  return old_mod_pred_is(x, p, one) && old_mod_pred_is(x, q, one);
}

// Uses the CRT result only if raising it to E gives T back; otherwise it computes T^D mod N
// directly. The value in t has to stay untouched until that comparison is done, because both the
// comparison and the fallback need the input.
int old_exponent(mbedtls_rsa_context* ctx, mbedtls_mpi* t) {
  if (old_consistent(ctx)) {
    Mpis m;
    if (old_crt(ctx, t, &m.v[0]) == 0 &&
        mbedtls_mpi_exp_mod(&m.v[1], &m.v[0], &ctx->E, &ctx->N, &ctx->RN) == 0 &&
        mbedtls_mpi_cmp_mpi(&m.v[1], t) == 0)
      return mbedtls_mpi_copy(t, &m.v[0]);
  }
  return mbedtls_mpi_exp_mod(t, t, &ctx->D, &ctx->N, &ctx->RN);
}

// Runs the whole operation on ctx->len bytes, big-endian. Flag 1 takes old_exponent, which
// tolerates bad CRT values, while other flags trust the CRT slots as they are. Library errors are
// added to -0x4300, so bad input (-4) becomes -0x4304; an input of N or more gives -0x4080 before
// any power is computed.
int old_rsa_private(mbedtls_rsa_context* ctx, int flag, const unsigned char* input, unsigned char* output) {
  Mpis m;
  mbedtls_mpi* t = &m.v[0];
  int ret = mbedtls_mpi_read_binary(t, input, ctx->len);
  if (ret != 0) return -0x4300 + ret;
  if (mbedtls_mpi_cmp_mpi(t, &ctx->N) >= 0) return -0x4080;
  if (flag == 1) {
    ret = old_exponent(ctx, t);
  } else {
    ret = old_crt(ctx, t, &m.v[1]);
    if (ret == 0) ret = mbedtls_mpi_copy(t, &m.v[1]);
  }
  if (ret == 0) ret = mbedtls_mpi_write_binary(t, output, ctx->len);
  return ret == 0 ? 0 : -0x4300 + ret;
}

// Builds 00 01, a run of FF, 00, the 19-byte prefix and the 32-byte digest, k bytes in total. For
// k = 128 the tail takes bytes 77 to 127, the separating zero lands at 128 - 19 - 33 = 76, and FF
// fills bytes 2 to 75. The hash must be exactly 32 bytes, since it is copied to a fixed offset
// from the end.
Bytes pkcs1_encoding(size_t k, const Bytes& hash) {
  static const uint8_t kInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes e(k, 0xFF);
  e[0] = 0;
  e[1] = 1;
  e[k - sizeof kInfo - 33] = 0;
  std::copy(std::begin(kInfo), std::end(kInfo), e.end() - 32 - sizeof kInfo);
  std::copy(hash.begin(), hash.end(), e.end() - 32);
  return e;
}

// ---- keys ------------------------------------------------------------------------------------

struct Ctx {
  mbedtls_rsa_context c;
  Ctx() { rsa_init(&c, MBEDTLS_RSA_PKCS_V15, 0); }
  ~Ctx() { mbedtls_rsa_free(&c); }
};

using Mutate = std::function<void(mbedtls_rsa_context*)>;

// ASSERT_EQ returns only from this helper: on a failure the test is marked failed, but the calling
// mutation carries on.
void add(mbedtls_mpi* x, int v) { ASSERT_EQ(0, mbedtls_mpi_add_int(x, x, v)); }

// 0, 1, a random number below N, N - 1, and N itself (refused), each ctx->len bytes.
std::vector<Bytes> inputs_below(const mbedtls_rsa_context& c) {
  // EXPECT is used because a function that returns a value cannot contain ASSERT. Clearing the top
  // byte of the random input keeps it below N, whose own top byte is not zero at this length.
  Bytes n(c.len), n_minus_1(c.len);
  Mpis m;
  EXPECT_EQ(0, mbedtls_mpi_write_binary(&c.N, n.data(), n.size()));
  EXPECT_EQ(0, mbedtls_mpi_sub_int(&m.v[0], &c.N, 1));
  EXPECT_EQ(0, mbedtls_mpi_write_binary(&m.v[0], n_minus_1.data(), n_minus_1.size()));
  Bytes random = pattern_bytes(n.size(), 7);
  random[0] = 0;
  Bytes zero(n.size(), 0), one(n.size(), 0);
  one.back() = 1;
  return {zero, one, random, n_minus_1, n};
}

// The former result is computed on a copy of the context, so the caches of one run never help
// or hurt the other.
void compare(const char* file, const Mutate& mutate, int flag) {
  Ctx now, before;
  ASSERT_EQ(0, krv_pq_load_rsa_key_file(&now.c, data_path(file).c_str()));
  ASSERT_EQ(0, krv_pq_load_rsa_key_file(&before.c, data_path(file).c_str()));
  if (mutate) {
    // The mutation runs once per context, so it must produce the same numbers both times, and it
    // must come before the first operation so that no cached constant belongs to the old moduli.
    mutate(&now.c);
    mutate(&before.c);
  }
  const std::vector<Bytes> inputs = inputs_below(now.c);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const Bytes& in = inputs[i];
    // Both buffers start with the same filler, so a byte that only one side leaves unwritten shows
    // up as a difference. On failure only the codes are compared, not the contents.
    Bytes got(now.c.len, 0xAA), want(now.c.len, 0xAA);
    // The flag is a process-wide global that the loads above, and the extra load in composite_p,
    // also change, so it is set again right before each call that depends on it.
    g_nMX_RSA_keyFormat = flag;
    int rc = rsa_private(&now.c, in.data(), got.data());
    int old_rc = old_rsa_private(&before.c, flag, in.data(), want.data());
    ASSERT_EQ(rc, old_rc);
    if (rc == 0) {
      EXPECT_EQ(got, want);
    }

    // A signature of a digest: the encoding (which no back end touches), then the operation.
    Bytes hash = pattern_bytes(32, static_cast<uint32_t>(i));
    g_nMX_RSA_keyFormat = flag;
    rc = rsa_pkcs1_sign(&now.c, hash.data(), got.data());
    Bytes enc = pkcs1_encoding(now.c.len, hash);
    old_rc = old_rsa_private(&before.c, flag, enc.data(), want.data());
    ASSERT_EQ(rc, old_rc);
    if (rc == 0) {
      EXPECT_EQ(got, want);
    }
  }
}


// A key that passes every cheap CRT check but whose P is composite (the 1024-bit key's P x Q),
// with the 2048-bit key's P as Q: N, D, DP, DQ and QP are all built consistently around them,
// so only the check of the result with E can tell its CRT results are wrong.
void composite_p(mbedtls_rsa_context* c) {
  // The caller's context must hold the 1024-bit key on entry. Its P * Q is read before the fields
  // are overwritten, and the new N is about twice as long.
  Ctx other;
  ASSERT_EQ(0, krv_pq_load_rsa_key_file(&other.c, data_path("rsa2048.k2a").c_str()));
  Mpis m, l;
  mbedtls_mpi *p = &m.v[0], *q = &m.v[1], *p1 = &m.v[2], *q1 = &m.v[3];
  mbedtls_mpi *lambda = &l.v[0], *g = &l.v[1];
  ASSERT_EQ(0, mbedtls_mpi_mul_mpi(p, &c->P, &c->Q));
  ASSERT_EQ(0, mbedtls_mpi_copy(q, &other.c.P));
  ASSERT_EQ(0, mbedtls_mpi_sub_int(p1, p, 1));
  ASSERT_EQ(0, mbedtls_mpi_sub_int(q1, q, 1));
  ASSERT_EQ(0, mbedtls_mpi_mul_mpi(lambda, p1, q1));
  ASSERT_EQ(0, mbedtls_mpi_gcd(g, p1, q1));
  // Dividing the product by the gcd gives lcm(P - 1, Q - 1) with no remainder, so the remainder
  // argument can be null. Inverting E modulo this value makes D * E leave 1 modulo P - 1 and Q - 1
  // alike.
  ASSERT_EQ(0, mbedtls_mpi_div_mpi(lambda, nullptr, lambda, g));
  ASSERT_EQ(0, mbedtls_mpi_lset(&c->E, 0x10001));
  ASSERT_EQ(0, mbedtls_mpi_inv_mod(&c->D, &c->E, lambda));
  ASSERT_EQ(0, mbedtls_mpi_mod_mpi(&c->DP, &c->D, p1));
  ASSERT_EQ(0, mbedtls_mpi_mod_mpi(&c->DQ, &c->D, q1));
  ASSERT_EQ(0, mbedtls_mpi_inv_mod(&c->QP, q, p));
  ASSERT_EQ(0, mbedtls_mpi_mul_mpi(&c->N, p, q));
  ASSERT_EQ(0, mbedtls_mpi_copy(&c->P, p));
  ASSERT_EQ(0, mbedtls_mpi_copy(&c->Q, q));
  // The length has to follow the new N, because the inputs and the output buffers in compare are
  // sized from it.
  c->len = mbedtls_mpi_size(&c->N);
}

TEST(RsaBackend, PrivateOperationMatchesTheFormerSteps) {
  // Returns a mutation that overwrites the CRT values from index first onwards, so 0 replaces all
  // five. Each filler has the byte length of the value it replaces and its own seed.
  auto randomise = [](size_t first) {
    return [first](mbedtls_rsa_context* c) {
      mbedtls_mpi* crt[] = {&c->P, &c->Q, &c->DP, &c->DQ, &c->QP};
      for (size_t i = first; i < 5; ++i) {
        Bytes b = pattern_bytes(mbedtls_mpi_size(crt[i]), static_cast<uint32_t>(i + 40));
        ASSERT_EQ(0, mbedtls_mpi_read_binary(crt[i], b.data(), b.size()));
      }
    };
  };
  // Each row aims at one branch of old_consistent or at a failing power. P + 2 stays odd and is
  // caught by P * Q != N, while Q + 1 fails the parity test; D + 2 no longer matches DP, so the
  // result must be the plain power with the wrong D. An even N makes the power itself fail, and
  // then the codes must agree.
  struct Case {
    const char* name;
    const char* file;
    Mutate mutate;
  } cases[] = {
      {"1024 NED", "rsa1024.k1a", nullptr},
      {"2048 NED", "rsa2048.k2a", nullptr},
      {"4096 NED", "rsa4096.k4a", nullptr},
      {"2048 text", "rsa2048.txt", nullptr},
      {"E 0x1374B", "efuse_wrap_2048.k2a", nullptr},
      {"NXD (filler E)", "rsa1024.k1d", nullptr},
      {"filler CRT values", "rsa1024.k1a", randomise(0)},
      {"P + 2", "rsa1024.k1a", [](mbedtls_rsa_context* c) { add(&c->P, 2); }},
      {"DQ + 2", "rsa1024.k1a", [](mbedtls_rsa_context* c) { add(&c->DQ, 2); }},
      {"QP + 1", "rsa1024.k1a", [](mbedtls_rsa_context* c) { add(&c->QP, 1); }},
      {"E + 2", "rsa1024.k1a", [](mbedtls_rsa_context* c) { add(&c->E, 2); }},
      {"D + 2", "rsa1024.k1a", [](mbedtls_rsa_context* c) { add(&c->D, 2); }},
      {"D zero", "rsa1024.k1a", [](mbedtls_rsa_context* c) { ASSERT_EQ(0, mbedtls_mpi_lset(&c->D, 0)); }},
      {"P zero", "rsa1024.k1a", [](mbedtls_rsa_context* c) { ASSERT_EQ(0, mbedtls_mpi_lset(&c->P, 0)); }},
      {"Q even", "rsa1024.k1a", [](mbedtls_rsa_context* c) { add(&c->Q, 1); }},
      {"N even", "rsa1024.k1a", [](mbedtls_rsa_context* c) { add(&c->N, -1); }},
      {"composite P", "rsa1024.k1a", composite_p},
  };
  for (const Case& c : cases) {
    // Flag 0 exercises the unconditional CRT path and flag 1 the path with the fallback; a broken
    // CRT value has to behave differently in the two, so every key runs through both.
    for (int flag : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + " flag " + std::to_string(flag));
      compare(c.file, c.mutate, flag);
    }
  }
}

// Contexts that hold the same numbers share one libcrypto form of the key; a context whose
// numbers differ (CRT values changed in place, another key), used in between, and the context
// that used the form last going away, never serve one of them a form of other numbers.
TEST(RsaBackend, ContextsWithTheSameNumbersShareTheLibraryKey) {
  auto load = [](Ctx& c, const char* file) { ASSERT_EQ(0, krv_pq_load_rsa_key_file(&c.c, data_path(file).c_str())); };
  Ctx a, b, other, changed;
  load(a, "rsa1024.k1a");
  load(b, "rsa1024.k1a");
  load(other, "rsa2048.k2a");
  load(changed, "rsa1024.k1a");
  add(&changed.c.DQ, 2);
  auto check = [](Ctx& c, const char* what) {
    SCOPED_TRACE(what);
    Ctx copy;
    ASSERT_EQ(0, mbedtls_rsa_copy(&copy.c, &c.c));
    Bytes in = pattern_bytes(c.c.len, 3), got(c.c.len), want(c.c.len);
    in[0] = 0;
    for (int flag : {0, 1}) {
      g_nMX_RSA_keyFormat = flag;
      ASSERT_EQ(rsa_private(&c.c, in.data(), got.data()), old_rsa_private(&copy.c, flag, in.data(), want.data()));
      EXPECT_EQ(got, want);
    }
  };
  check(a, "a");
  check(b, "b, the same numbers");
  check(changed, "DQ changed");
  check(a, "a again");
  check(other, "another key");
  check(b, "b again");
  {
    Ctx gone;
    load(gone, "rsa1024.k1a");
    check(gone, "a context that goes");
  }
  check(a, "a after the last user went");
}

}  // namespace
