#include "boot/boot_sig.h"

#include "fileio/options.h"

int krv_boot_sig(int, char**) { return krv::not_built("bootsig"); }
int krv_boot_sig_v3(int, char**) { return krv::not_built("bootsig3"); }
