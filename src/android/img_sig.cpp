#include "android/img_sig.h"

#include "fileio/options.h"

int krv_img_sig(int, char**) { return krv::not_built("imgsig"); }
