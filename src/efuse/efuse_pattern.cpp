#include "efuse/efuse_pattern.h"

#include "fileio/options.h"

int krv_efuse_gen(int, char**) { return krv::not_built("efsgen"); }
int krv_efuse_gen_v3(int, char**) { return krv::not_built("efsgen3"); }
int krv_mk_password(int, char**) { return krv::not_built("mkpsd"); }
int krv_mk_customer_id(int, char**) { return krv::not_built("mkcusid"); }
