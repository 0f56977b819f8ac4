#pragma once

// "sha"
int krv_sha(int argc, char** argv);
// "bin2hex"
int krv_bin2hex(int argc, char** argv);
