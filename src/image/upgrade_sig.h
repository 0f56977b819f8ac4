#pragma once

// "upgsig"
int krv_upgrade_sig(int argc, char** argv);
// "binsig"
int krv_bin_sig(int argc, char** argv);
