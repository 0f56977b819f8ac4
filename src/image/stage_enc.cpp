#include "image/stage_enc.h"

#include "fileio/options.h"

int krv_bl2_enc(int, char**) { return krv::not_built("bl2enc"); }
int krv_bl30_enc(int, char**) { return krv::not_built("bl30enc"); }
int krv_bl40_enc(int, char**) { return krv::not_built("bl40enc"); }
int krv_pxp_proc(int, char**) { return krv::not_built("pxpproc"); }
