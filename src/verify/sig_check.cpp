#include "verify/sig_check.h"

#include "fileio/options.h"

int krv_sig_check(int, char**) { return krv::not_built("sigchk"); }
