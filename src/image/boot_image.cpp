/*
 * Handlers for the boot image commands: each ignores its arguments and returns what krv::not_built
 * gives for its command name, touching no files.
 */
#include "image/boot_image.h"

#include "fileio/options.h"

int krv_boot_sig(int, char**) { return krv::not_built("bootsig"); }
int krv_boot_sig_v3(int, char**) { return krv::not_built("bootsig3"); }
int krv_img_sig(int, char**) { return krv::not_built("imgsig"); }
int krv_mk_sd(int, char**) { return krv::not_built("mksd"); }
int krv_boot_make(int, char**) { return krv::not_built("bootmk"); }
int krv_boot_make_v3(int, char**) { return krv::not_built("bootmk3"); }
