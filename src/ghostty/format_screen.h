// format_screen: the whole visible screen as plain text, or as the VT
// checkpoint that redraws it and places the cursor, within a limit on its
// size. Actor thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "ghostty/emulator.h"

namespace brindlex {

enum class ScreenEmit { Plain, Vt };

// Always valid UTF-8: invalid sequences from the library become U+FFFD. The
// VT form ends with ESC [ row ; column H, one-based, since the formatter is
// told not to place the cursor itself; under origin mode the numbers count
// from the scroll region's top-left corner, as a replay reads them.
//
// None when it takes more than `limit` bytes, the repairs and the cursor
// sequence counted. The formatter stops at the limit, so a screen too large
// costs about `limit` bytes of memory whatever its whole size would be.
Result<std::optional<std::string>> format_screen(const Emulator& emulator, ScreenEmit emit, std::size_t limit);

}  // namespace brindlex
