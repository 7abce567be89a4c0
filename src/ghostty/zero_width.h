// The code points that libghostty-vt gives no column of their own: printed
// after a character they join its cell (combining marks, joiners,
// variation selectors and the like). The table is the library's own set,
// probed by scripts/gen-zero-width-table and held against the library by
// a test. Constant data; any thread.
#pragma once

#include <cstddef>

#include "base/unicode_tables.h"

namespace brindlex {

// Sorted inclusive ranges, generated into zero_width_table.cpp.
extern const unicode::CodePointRange zero_width_ranges[];
extern const std::size_t zero_width_range_count;

bool is_zero_width(char32_t code_point);

}  // namespace brindlex
