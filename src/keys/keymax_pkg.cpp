#include "keys/keymax_pkg.h"

#include "fileio/options.h"

int krv_key_sig(int, char**) { return krv::not_built("keysig"); }
int krv_key_sig_v3(int, char**) { return krv::not_built("keysig3"); }
