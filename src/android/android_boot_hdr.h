// The published Android boot-image header, as far as this tool reads it: the first 2048-byte
// page of an image made by mkbootimg (header versions 0 to 2). Versions 3 and 4 move the sizes
// to other offsets and use 4096-byte pages; their readers must refuse them, not read them here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace android_boot_hdr {
inline constexpr size_t kPage = 2048;          // the header page, and the layout's page
inline constexpr size_t kMagic = 0x00;         // "ANDROID!"
inline constexpr const char* kMagicText = "ANDROID!";
inline constexpr size_t kKernelSize = 0x08;    // u32
inline constexpr size_t kRamdiskSize = 0x10;   // u32
inline constexpr size_t kSecondSize = 0x18;    // u32
inline constexpr size_t kPageSize = 0x24;      // u32
inline constexpr size_t kHeaderVersion = 0x28; // u32
inline constexpr uint32_t kMaxHeaderVersion = 2;  // the last version with the fields above
inline constexpr size_t kRecoveryDtboSize = 0x660;  // u32, header versions 1 and 2
inline constexpr size_t kDtbSize = 0x670;           // u32, header version 2
// The size fields of the kernel, the ramdisk and the second stage, in image order.
inline constexpr size_t kSegmentSizes[] = {kKernelSize, kRamdiskSize, kSecondSize};
}  // namespace android_boot_hdr
