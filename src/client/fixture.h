// The query fixture (`fixture`): a small test program for terminal
// emulators. It puts the terminal on standard input into raw mode, asks the
// device status (ESC [ 5 n), reports whether the answer is ESC [ 0 n, and
// echoes its input until Ctrl-D or the end of input. The terminal's previous
// attributes are put back on every way out once they were changed, so a
// shell that ran it by hand is usable afterwards. Single-threaded; reads
// descriptor 0, writes descriptor 1.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlex {

Result<void> run_fixture();

// The four answer bytes as the verdict shows them: printable ASCII as
// itself (backslash and quotes escaped), \t \r \n, every other byte \xHH.
std::string escape_ascii(std::string_view bytes);

}  // namespace brindlex
