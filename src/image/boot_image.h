#pragma once

// "bootsig"
int krv_boot_sig(int argc, char** argv);
// "bootsig3"
int krv_boot_sig_v3(int argc, char** argv);
// "imgsig"
int krv_img_sig(int argc, char** argv);
// "mksd"
int krv_mk_sd(int argc, char** argv);
// "bootmk"
int krv_boot_make(int argc, char** argv);
// "bootmk3"
int krv_boot_make_v3(int argc, char** argv);
