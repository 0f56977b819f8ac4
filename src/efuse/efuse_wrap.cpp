#include "efuse/efuse_wrap.h"

#include "fileio/options.h"

int krv_efuse_process(int, char**) { return krv::not_built("efsproc"); }
