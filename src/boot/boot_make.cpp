#include "boot/boot_make.h"

#include "fileio/options.h"

int krv_mk_sd(int, char**) { return krv::not_built("mksd"); }
int krv_boot_make(int, char**) { return krv::not_built("bootmk"); }
int krv_boot_make_v3(int, char**) { return krv::not_built("bootmk3"); }
