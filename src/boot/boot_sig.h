// Signing a whole boot-loader image.
#pragma once

// "bootsig"
int krv_boot_sig(int argc, char** argv);
// "bootsig3"
int krv_boot_sig_v3(int argc, char** argv);
