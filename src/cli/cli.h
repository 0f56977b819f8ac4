// The command front end: dispatch of the first argument to a command handler, and the help.
#pragma once

// Runs one command: seeds the C library generator, matches argv[1] against the command table,
// runs the handler and prints the failure line for a nonzero result, which it returns.
int krv_main(int argc, char** argv);

// Prints the version banner and the usage of one command or of all six documented ones.
int krv_show_help(int argc, char** argv);
