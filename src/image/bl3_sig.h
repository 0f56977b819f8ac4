#pragma once

// "bl3sig"
int krv_bl3_sig(int argc, char** argv);
// "bl3sig3"
int krv_bl3_sig_v3(int argc, char** argv);
