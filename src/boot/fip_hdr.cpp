#include "boot/fip_hdr.h"

void fip_v3_init_header(std::span<uint8_t>) {}
int krv_fip_place_stage(FipBuild&, size_t, const char*, const LoadRecDefaults&) { return 0; }
int krv_fip_seal_v3(FipBuild&, mbedtls_rsa_context*, bool, bool) { return 0; }
int krv_fip_embed_usb_bl2(FILE*, const char*, bool* embedded) {
  if (embedded) *embedded = false;
  return 0;
}
int krv_boot_check_outputs(const char*, std::span<const char* const>) { return 0; }
int krv_uboot_process(const krv::OptionVector&) { return 9427; }
int krv_boot_make_file_v3(const BootMakeArgsV3&) { return 9951; }
