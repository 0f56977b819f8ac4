#include "cli/utility.h"

#include "fileio/options.h"

int krv_sha(int, char**) { return krv::not_built("sha"); }
int krv_bin2hex(int, char**) { return krv::not_built("bin2hex"); }
