// Key items, key blobs and the 48-byte "@KEY" key record built from a binary RSA key file.
//
// A key record (KeyHdr) takes one of two forms. The key form (types 1..4) locates a key blob
// that the caller stores next to it in its container and carries a TimeId; the hash form
// (types 5..8) holds only the SHA-256 of the blob's data and is what key-matrix entries are.
// The v2 blob holds N and E as they stand in the key file; the v3 blob holds N, E, RR, n0inv and
// the word count, its data being exactly the RsaPubKey the on-device verifier computes with.
#pragma once

#include <mbedtls/rsa.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fileio/crypto.h"

// KeyItem: the 8-byte header of one item inside a key blob.
namespace key_item {
inline constexpr size_t kSize = 8;
inline constexpr size_t kType = 0x00;    // u16
inline constexpr size_t kOffset = 0x02;  // u16, from the start of the blob
inline constexpr size_t kLength = 0x04;  // u16, bytes of data
inline constexpr size_t kZero = 0x06;    // u16, 0
// Item types. The v3 word-count item also has type 2.
inline constexpr uint16_t kTypeN = 1;
inline constexpr uint16_t kTypeE = 2;
inline constexpr uint16_t kTypeD = 3;
inline constexpr uint16_t kTypeRR = 9;
inline constexpr uint16_t kTypeRP = 10;  // read by the matrix self-test only
inline constexpr uint16_t kTypeRQ = 11;
inline constexpr uint16_t kTypeN0inv = 13;
inline constexpr uint16_t kTypeWords = 2;
}  // namespace key_item

// Working record of the item builders (memory only). The first four fields are copied into the
// blob as the item's KeyItem header; `length` bytes of `data` follow as the item's data (bytes
// past what the builder wrote stay zero). Callers zero the array before the call.
struct KeyItemRec {
  uint16_t type;
  uint16_t offset;
  uint16_t length;
  uint16_t reserved;
  uint8_t data[1024];
};

// KeyBlob: the item headers one after another, then the data of each item in item order.
namespace key_blob {
inline constexpr size_t kV2Items = 2;
inline constexpr size_t kV2ItemsWithD = 3;
inline constexpr size_t kV3Items = 5;
inline constexpr size_t kBufferSize = 8192;  // what every caller hands to the blob builders
// v3 blob of a key up to 4096 bits: 1076 bytes, item data at these offsets.
inline constexpr size_t kV3Size = 1076;
inline constexpr size_t kV3DataN = 40;
inline constexpr size_t kV3DataE = 552;
inline constexpr size_t kV3DataRR = 556;
inline constexpr size_t kV3DataN0inv = 1068;
inline constexpr size_t kV3DataWords = 1072;
// N and RR take at least this many bytes in a v3 blob.
inline constexpr size_t kV3MinNumber = 512;
}  // namespace key_blob

// RsaPubKey (1036 bytes): the data of a v3 blob, the Montgomery form of an RSA public key.
namespace rsa_pub_key {
inline constexpr size_t kSize = 1036;
inline constexpr size_t kWords = 128;
inline constexpr size_t kN = 0x000;      // u32[128], least significant word first
inline constexpr size_t kE = 0x200;      // u32
inline constexpr size_t kRR = 0x204;     // u32[128], R^2 mod n with R = 2^(32 x len)
inline constexpr size_t kN0inv = 0x404;  // u32, -1/n[0] mod 2^32
inline constexpr size_t kLen = 0x408;    // u32, significant words of n: 32, 64 or 128
}  // namespace rsa_pub_key

// TimeId: 16 ASCII characters "YYYYMMDDhhmmss" and a random number 00..63, no terminator.
namespace time_id {
inline constexpr size_t kSize = 16;
}

// KeyHdr: the 48-byte key record.
namespace key_hdr {
inline constexpr size_t kSize = 48;
inline constexpr size_t kMagic = 0x00;    // "@KEY"
inline constexpr size_t kLength = 0x04;   // u32: 48, plus the blob length in the key form
inline constexpr size_t kVersion = 0x08;  // u8: 1
inline constexpr size_t kType = 0x09;     // u8: 1..4 key form, 5..8 hash form, 0 unusable
inline constexpr size_t kHdrSize = 0x0a;  // u8: 48
inline constexpr size_t kZero = 0x0b;     // u8: 0
inline constexpr size_t kTag = 0x0c;      // 4 ASCII characters, "R1SA".."R8HA"
// Key form.
inline constexpr size_t kItemCount = 0x10;   // u8: 2 (v2) or 5 (v3)
inline constexpr size_t kItemSize = 0x11;    // u8: 8
inline constexpr size_t kBlobOffset = 0x14;  // u16, from the start of the container
inline constexpr size_t kBlobLength = 0x16;  // u16
inline constexpr size_t kDataOffset = 0x18;  // u16: blob offset + 8 x items
inline constexpr size_t kDataLength = 0x1a;  // u16: blob length - 8 x items
inline constexpr size_t kTimeId = 0x20;      // TimeId
// Hash form.
inline constexpr size_t kHash = 0x10;  // KeyHashV2 or KeyHashV3
inline constexpr size_t kHashSize = krv::crypto::kSha256Size;
inline constexpr char kMagicText[] = "@KEY";
inline constexpr uint8_t kFirstKeyType = 1, kLastKeyType = 4;
inline constexpr uint8_t kFirstHashType = 5, kLastHashType = 8;
}  // namespace key_hdr

// A key area as signed blocks and signed stage files hold it: the signer's key-form KeyHdr, then
// its v3 KeyBlob, whose item data (the RsaPubKey) follows the five item headers.
namespace key_area {
inline constexpr size_t kKeyHdr = 0;
inline constexpr size_t kBlob = key_hdr::kSize;                // 0x30
inline constexpr size_t kData = kBlob + key_blob::kV3DataN;   // 0x58
}  // namespace key_area

namespace krv {

// Size code of a modulus of `n_bytes` bytes: 1, 2, 3, 4 for 128, 256, 512, 1024 bytes, else 0.
int key_size_code(size_t n_bytes);

// Tag of a record type 1..8 ("R1SA".."R8SA", "R1HA".."R8HA"); nullptr for any other type.
const char* key_tag(int type);

// Prepares a record for the builders: magic "@KEY", length 48, 1 at 0x08, 48 at 0x0a, the rest
// zero. `record` must hold at least 48 bytes; only the first 48 are written.
void key_hdr_prepare(std::span<uint8_t> record);

// Writes a fresh TimeId (local time and one rand() & 63) into the first 16 bytes of `out`.
void make_time_id(std::span<uint8_t> out);

}  // namespace krv

// Fills five item records (zeroed by the caller) with the v3 items of the binary key file at
// `path`; stores the v3 blob length through `total` when given. Returns the size code (0: the
// key is not usable and nothing is stored through `total`).
int krv_create_key_info_from_file_x(const char* path, std::span<KeyItemRec, 5> items,
                                    uint32_t* total);

// Fills the v2 items N and E and, when `with_d` is nonzero, D as a third item; stores the blob
// length through `total` when given. Returns the size code.
int krv_create_key_info_from_file(const char* path, std::span<KeyItemRec, 3> items, int* total,
                                  int with_d);

// Build the v2 (two items) or v3 (five items) blob of the key file at `path` into `blob` (a zeroed
// buffer of key_blob::kBufferSize bytes) and complete the prepared record. A nonzero `hash_form`
// asks for the hash form; `base` is where the caller stores the blob in its container (key form
// only; the blob must end within the first 64 KiB). Result: the blob length in the key form, 0 in
// the hash form or when the key is not usable (the record then carries type 0 and no tag).
int krv_create_key_from_file(int hash_form, const char* path, std::span<uint8_t> blob,
                             std::span<uint8_t> record, uint32_t base);
int krv_create_key_from_file_x(int hash_form, const char* path, std::span<uint8_t> blob,
                               std::span<uint8_t> record, uint32_t base);

// The v2 pair over an in-memory key: N and D exported with the context's modulus length, E as
// 4 bytes, the size code from the modulus length; a null context gives size code 0.
int krv_create_key_info_from_ctx(const mbedtls_rsa_context* ctx, std::span<KeyItemRec, 3> items,
                                 int* total, int with_d);
int krv_create_key_from_ctx(int hash_form, const mbedtls_rsa_context* ctx, std::span<uint8_t> blob,
                            std::span<uint8_t> record, uint32_t base);
