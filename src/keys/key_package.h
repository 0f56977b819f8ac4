#pragma once

// "keybnd"
int krv_key_bnd_v3(int argc, char** argv);
