#pragma once

// "rsagen"
int krv_rsa_gen(int argc, char** argv);
