#include "image/lz4_container.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <new>

#include "fileio/crypto.h"
#include "fileio/bytes.h"
#include "fileio/random.h"

using namespace krv;

Lz4cResult krv_lz4c_pack(std::span<const uint8_t> data, Lz4cForm form, std::vector<uint8_t>& out) {
  using namespace lz4c_hdr;
  // The header records 32-bit sizes and LZ4 takes int lengths.
  if (data.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) ||
      data.size() > static_cast<size_t>(INT_MAX) - kSlack - kSize) {
    return Lz4cResult::kTooLarge;
  }
  try {
    out.assign(kSize + data.size() + kSlack, 0);
  } catch (const std::bad_alloc&) {
    return Lz4cResult::kNoMemory;
  }
  std::span<uint8_t> hdr(out.data(), kSize);
  store_text(hdr, kMagic, "LZ4C");
  store_text(hdr, kMagicCopy, "LZ4C");
  store_le16(hdr, kHdrSize, kHdrSizeValue);
  if (form == Lz4cForm::kNormal) {
    fill_filler(hdr.subspan(kNonce, kNonceSize));
    time_t now = std::time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // Wide enough for any int fields, so the text is never cut; a normal date gives 16 characters.
    char text[96];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                  lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::memcpy(hdr.data() + kTime, text, std::min(std::strlen(text), kTimeSize - 1));
  }
  // The digest is taken only over whole AES blocks; other sizes leave it zero.
  if (data.size() % 16 == 0) krv::crypto::sha256(data, hdr.data() + kDataDigest);

  int capacity = static_cast<int>(data.size() + kSlack);
  // LZ4 dereferences its source even for no data; an empty span may carry a null pointer.
  static const uint8_t kNothing = 0;
  const uint8_t* src = data.empty() ? &kNothing : data.data();
  int packed = LZ4_compress_HC(reinterpret_cast<const char*>(src),
                               reinterpret_cast<char*>(out.data() + kSize),
                               static_cast<int>(data.size()), capacity, kLevel);
  if (packed <= 0) {
    out.clear();
    return Lz4cResult::kDidNotFit;
  }
  store_le32(hdr, kRawSize, static_cast<uint32_t>(data.size()));
  store_le32(hdr, kPackedSize, static_cast<uint32_t>(packed));
  krv::crypto::sha256(std::span<const uint8_t>(hdr).first(kHashed), hdr.data() + kHdrDigest);
  out.resize(kSize + static_cast<size_t>(packed));
  return Lz4cResult::kOk;
}
