#pragma once

// "bl3enc"
int krv_bl3_enc(int argc, char** argv);
