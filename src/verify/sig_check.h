#pragma once

// "sigchk"
int krv_sig_check(int argc, char** argv);
