#include "image/ctrl_blk.h"

#include "fileio/options.h"

int krv_bl3_enc(int, char**) { return krv::not_built("bl3enc"); }
