#pragma once

// "bl2sig"
int krv_bl2_sig(int argc, char** argv);
// "bl2sig3"
int krv_bl2_sig_v3(int argc, char** argv);
// "bl30sig"
int krv_bl30_sig(int argc, char** argv);
// "bl40sig"
int krv_bl40_sig(int argc, char** argv);
