#include "keys/pem.h"

#include "fileio/options.h"

int krv_rsa_check(int, char**) { return krv::not_built("rsacheck"); }
