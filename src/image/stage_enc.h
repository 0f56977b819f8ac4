#pragma once

// "bl2enc"
int krv_bl2_enc(int argc, char** argv);
// "bl30enc"
int krv_bl30_enc(int argc, char** argv);
// "bl40enc"
int krv_bl40_enc(int argc, char** argv);
// "pxpproc"
int krv_pxp_proc(int argc, char** argv);
