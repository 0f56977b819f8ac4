#include "image/stage_sig.h"

#include "fileio/options.h"

int krv_bl2_sig(int, char**) { return krv::not_built("bl2sig"); }
int krv_bl2_sig_v3(int, char**) { return krv::not_built("bl2sig3"); }
int krv_bl30_sig(int, char**) { return krv::not_built("bl30sig"); }
int krv_bl40_sig(int, char**) { return krv::not_built("bl40sig"); }
