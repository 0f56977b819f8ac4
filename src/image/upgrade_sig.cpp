#include "image/upgrade_sig.h"

#include "fileio/options.h"

int krv_upgrade_sig(int, char**) { return krv::not_built("upgsig"); }
int krv_bin_sig(int, char**) { return krv::not_built("binsig"); }
