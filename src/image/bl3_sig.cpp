#include "image/bl3_sig.h"

#include "fileio/options.h"

int krv_bl3_sig(int, char**) { return krv::not_built("bl3sig"); }
int krv_bl3_sig_v3(int, char**) { return krv::not_built("bl3sig3"); }
