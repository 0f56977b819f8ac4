#pragma once

// "efsgen"
int krv_efuse_gen(int argc, char** argv);
// "efsgen3"
int krv_efuse_gen_v3(int argc, char** argv);
// "mkpsd"
int krv_mk_password(int argc, char** argv);
// "mkcusid"
int krv_mk_customer_id(int argc, char** argv);
