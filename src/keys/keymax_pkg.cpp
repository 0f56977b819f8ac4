#include "keys/keymax_pkg.h"

#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "keys/key_matrix.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"
#include "keys/signed_blk.h"

namespace krv {

namespace {

// Blocks written with the BL2 rule hold a fixed 45056-byte payload.
constexpr char kBl2Output[] = "bl2.encrypt";
constexpr size_t kBl2Payload = 0xb000;
// Header, signature area and the signer's KeyHdr: what precedes the blob in a 2248-byte block.
constexpr long kBlobLead = signed_blk::kKeyArea + signed_blk::kKeyHdrSize;


// Says why the key file at `path` gave no usable key entry.
void print_illegal_key_file(const char* path) {
  if (!path) {
    std::printf("krv log: error! Illegal key file (null): no key file given\n");
    return;
  }
  InputStatus status = InputStatus::kOk;
  FilePtr f = open_input(path, &status);
  if (f) {
    std::printf("krv log: error! Illegal key file %s: %lld bytes, not a usable binary key file\n",
                path, file_size(path).value_or(-1));
    return;
  }
  const char* why = status == InputStatus::kSpecial   ? "not a regular file"
                    : status == InputStatus::kMissing ? "no such file"
                                                      : "cannot be read";
  std::printf("krv log: error! Illegal key file %s: %s\n", path, why);
}

// What sets a keymax package of v3 key digests apart from one of v2 digests: the record builder
// of its matrix entries, the check that the signing key is a root key, and the signer.
struct KeySigForm {
  int (*build_record)(int hash_form, const char* path, std::span<uint8_t> blob,
                      std::span<uint8_t> record, uint32_t base);
  int (*key_check)(const char* keymax_path, const char* key_path, int selector);
  int (*sign)(const char* input, const char* key, const char* output);
};
constexpr KeySigForm kV3Form{
    krv_create_key_from_file_x,
    [](const char* keymax_path, const char* key_path, int selector) {
      return krv_sig_key_check_v3(keymax_path, key_path, selector);
    },
    krv_signature_file_fix_v3};
constexpr KeySigForm kV2Form{krv_create_key_from_file, krv_sig_key_check, krv_signature_file_fix};

// One key matrix of the four key files `paths`, each entry the hash-form record of its key in the
// form's digest; key-form blobs, which the builders return only in the key form, would follow the
// entries padded to 16. A file that gives no usable entry (type 0: no tag, a zero digest, a slot
// no key can ever match) is reported and nothing is returned.
std::optional<std::vector<uint8_t>> build_key_matrix(const char* const* paths,
                                                     const KeySigForm& form) {
  std::vector<uint8_t> m(key_max::kSize, 0);
  store_text(m, key_max_hdr::kMagic, key_max_hdr::kMagicText);
  m[key_max_hdr::kVersion] = key_max_hdr::kVersionValue;
  store_le16(m, key_max_hdr::kHdrSize, static_cast<uint16_t>(key_max_hdr::kSize));
  m[key_max_hdr::kCount] = static_cast<uint8_t>(key_max::kEntryCount);
  m[key_max_hdr::kEntrySize] = static_cast<uint8_t>(key_max::kEntrySize);

  std::vector<uint8_t> blobs;
  for (size_t j = 0; j < key_max::kEntryCount; ++j) {
    std::span<uint8_t> entry(m.data() + key_max::entry(j), key_max::kEntrySize);
    key_hdr_prepare(entry);
    std::vector<uint8_t> blob(key_blob::kBufferSize, 0);
    uint32_t base = static_cast<uint32_t>(key_max::kSize + blobs.size());
    int len = form.build_record(1, paths[j], blob, entry, base);
    if (entry[key_hdr::kType] == 0) {
      print_illegal_key_file(paths[j]);
      return std::nullopt;
    }
    if (len > 0)
      blobs.insert(blobs.end(), blob.begin(),
                   blob.begin() + std::min<long>(len, static_cast<long>(blob.size())));
  }
  blobs.resize(round16(blobs.size()), 0);
  store_le32(m, key_max_hdr::kTotal, static_cast<uint32_t>(key_max::kSize + blobs.size()));
  m.insert(m.end(), blobs.begin(), blobs.end());
  return m;
}

int signature_file_fix(const char* input, const char* key, const char* output, bool check) {
  if (!input) return -1;
  std::string out;
  if (output) {
    auto name = derived_name("%s", output);
    if (!name) {
      std::printf("krv log: error! output name [%s] is too long\n", output);
      return -1;
    }
    out = *name;
  } else {
    auto name = derived_name("%s%s", input, key ? ".encrypt" : ".pkg");
    if (!name) return -1;
    out = *name;
  }
  bool bl2_rule = out == kBl2Output;

  int index = 0;
  if (key && check) {
    int rc = krv_sig_key_check_v3(input, key, keymax_file::kRoot, &index);
    if (rc != 0) return rc;
  }

  // The output may be neither the input nor the signing key, nor a device or FIFO.
  OutputFile dst;
  switch (dst.open(out.c_str(), Secrecy::kPublic, {input, key})) {
    case OutputStatus::kOk: break;
    case OutputStatus::kIsInput:
      std::printf("krv log: error! output [%s] is an input\n", out.c_str());
      return -1;
    default:
      std::printf("krv log: error! cannot create [%s]\n", out.c_str());
      return -1;
  }
  FilePtr in = open_input(input);
  if (!in) {
    std::printf("krv log: error! cannot read [%s]\n", input);
    return -1;
  }

  if (std::fseek(in.get(), 0, SEEK_END) != 0) return -1;
  long in_size = std::ftell(in.get());
  if (in_size < 0 || std::fseek(in.get(), 0, SEEK_SET) != 0) return -1;
  size_t payload_size = round16(static_cast<size_t>(in_size));
  if (bl2_rule) {
    if (payload_size > kBl2Payload) return -1;
    payload_size = kBl2Payload;
  }
  std::vector<uint8_t> payload(payload_size, 0);
  size_t got = std::fread(payload.data(), 1, payload.size(), in.get());
  (void)got;  // a short read leaves zeros, as the payload is padded anyway
  in.reset();

  std::vector<uint8_t> block;
  if (key) {
    RsaCtx signer;
    if (krv_pq_load_rsa_key_file(&signer.ctx, key) != 0) return -1;
    BlkKeyArea area;
    long room =
        static_cast<long>(keymax_pkg::kBlockSize) - static_cast<long>(payload_size) - kBlobLead;
    if (!signed_blk_key_area(key, room, area)) {
      std::printf("krv log : fatal error! block here...\n");
      return -1;
    }
    block = signed_blk_assemble(blk_params_signed(area, mbedtls_rsa_get_len(&signer.ctx), payload,
                                                  static_cast<uint8_t>(index)));
    if (int rc = signed_blk_seal(block, &signer.ctx); rc != 0) {
      if (rc == krv::kErrBadSignature) krv_print_bad_signing_key(key);
      return -1;
    }
  } else {
    block = signed_blk_assemble(blk_params_digest_only(payload));
    if (signed_blk_seal(block, nullptr) != 0) return -1;
  }

  std::vector<uint8_t> head(keymax_pkg::kHeadSize, 0);
  if (!dst.write(head) || !dst.write(block)) return -1;
  return dst.commit() ? 0 : -1;
}

// The two key matrices go to the temporary "<output>.tmp", created exclusively: whatever stands
// under that name (a file, link or directory) is left alone and the command fails.
int key_max_sig_inner(const char* const* args, std::span<const uint8_t> pair, TempFile& tmp,
                      const KeySigForm& form) {
  if (!tmp.write(pair) || !tmp.close()) return -1;

  const char* skey = args[kKeySigSkey];
  if (int rc = form.key_check(tmp.c_str(), skey, keymax_file::kRoot); rc != 0) return rc;
  return form.sign(tmp.c_str(), skey, args[kKeySigOutput]);
}

// `bad_key` is the result when a key slot gives no usable entry: the handler's code, or -1.
int key_max_sig(const char* const* args, const KeySigForm& form, int bad_key) {
  if (!args) return -1;
  // Both matrices are built before anything is created.
  std::vector<uint8_t> pair;
  for (size_t first : {kKeySigRkey1, kKeySigUkey1}) {
    std::optional<std::vector<uint8_t>> m = build_key_matrix(args + first, form);
    if (!m) return bad_key;
    pair.insert(pair.end(), m->begin(), m->end());
  }
  for (size_t i : {kKeySigSkey, kKeySigOutput}) {
    if (!args[i]) {
      std::printf("krv log: error! --%s is not given\n", i == kKeySigSkey ? "skey" : "output");
      return -1;
    }
  }
  auto name = derived_name("%s.tmp", args[kKeySigOutput]);
  if (!name) {
    std::printf("krv log: error! output name [%s] is too long\n", args[kKeySigOutput]);
    return -1;
  }
  // The output replaces its path at the end: it may not be a key file of the command.
  for (size_t i = kKeySigRkey1; i <= kKeySigSkey; ++i) {
    if (same_file(args[kKeySigOutput], args[i])) {
      std::printf("krv log: error! output [%s] is the key file [%s]\n", args[kKeySigOutput],
                  args[i]);
      return -1;
    }
  }
  TempFile tmp;
  if (!tmp.create(*name, Secrecy::kPublic)) {
    std::printf("krv log: error! cannot create the temporary [%s]\n", name->c_str());
    return -1;
  }
  return key_max_sig_inner(args, pair, tmp, form);
}

int key_max_sig_guarded(const char* const* args, const KeySigForm& form, int bad_key) {
  try {
    return key_max_sig(args, form, bad_key);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

constexpr auto& kKeySigOptions = key_sig_args::kOptionNames;

int key_sig(int argc, char** argv, int code) {
  if (argument_count(argc, argv, kKeySigOptions) <= 7) return code;
  OptionVector v = parse_options(argc, argv, kKeySigOptions);
  v.resize(kKeySigSlots, nullptr);
  for (size_t i = kKeySigRkey1; i <= kKeySigUkey4; ++i) {
    size_t first = i < kKeySigUkey1 ? kKeySigRkey1 : kKeySigUkey1;
    if (!v[i]) v[i] = v[first];
    if (!krv::input_present(v[i])) {
      std::printf("krv log: error! Illegal key file %s\n", shown(v[i]));
      return code;
    }
  }
  return key_max_sig_guarded(v.data(), kV3Form, code);
}

}  // namespace

}  // namespace krv

int krv_key_sig(int argc, char** argv) { return krv::key_sig(argc, argv, krv::kErrKeySig); }
int krv_key_sig_v3(int argc, char** argv) { return krv::key_sig(argc, argv, krv::kErrKeySigV3); }

int krv_key_max_sig_v3(const char* const* args) {
  return krv::key_max_sig_guarded(args, krv::kV3Form, -1);
}
int krv_key_max_sig(const char* const* args) {
  return krv::key_max_sig_guarded(args, krv::kV2Form, -1);
}

int krv_signature_file_fix_v3(const char* input, const char* key, const char* output) {
  try {
    return krv::signature_file_fix(input, key, output, true);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int krv_signature_file_fix(const char* input, const char* key, const char* output) {
  try {
    int rc = krv::signature_file_fix(input, key, output, false);
    return rc == 0 ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
