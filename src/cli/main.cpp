#include "cli/cli.h"

int main(int argc, char** argv) { return krv_main(argc, argv); }
