// The boot-loader image: firmware-image-package header, stage placement, derived images and the
// commands that assemble an image from prepared stages.
#pragma once

// "mksd"
int krv_mk_sd(int argc, char** argv);
// "bootmk"
int krv_boot_make(int argc, char** argv);
// "bootmk3"
int krv_boot_make_v3(int argc, char** argv);
