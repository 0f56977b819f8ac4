#pragma once

// "keysig"
int krv_key_sig(int argc, char** argv);
// "keysig3"
int krv_key_sig_v3(int argc, char** argv);
