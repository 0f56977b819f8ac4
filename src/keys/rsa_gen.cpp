#include "keys/rsa_gen.h"

#include "fileio/options.h"

int krv_rsa_gen(int, char**) { return krv::not_built("rsagen"); }
