/*
 * Hands the command line to cli_main and returns its result.
 */
#include "client/cli.h"

int main(int argc, char** argv) { return brindlex::cli_main(argc, argv); }
