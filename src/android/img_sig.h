// Securing Android boot images.
#pragma once

// "imgsig"
int krv_img_sig(int argc, char** argv);
