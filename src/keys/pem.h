#pragma once

// "rsacheck"
int krv_rsa_check(int argc, char** argv);
