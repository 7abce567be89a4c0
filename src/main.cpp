#include "client/cli.h"
#include "daemon/server.h"

// The one place that joins the client and the daemon: the `daemon` command
// runs the daemon's main program in this process.
int main(int argc, char** argv) { return brindlex::cli_main(argc, argv, brindlex::run_daemon); }
