#include "keys/key_package.h"

#include "fileio/options.h"

int krv_key_bnd_v3(int, char**) { return krv::not_built("keybnd"); }
