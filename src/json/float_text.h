// The decimal text of a double as error messages show it: the shortest
// digits that read back as the same value, in the layout of ryu's pretty
// form ("7.0", "1.5", "0.001234", "1e300", "1.8446744073709552e19", "1e-7").
// Pure function; any thread.
#pragma once

#include <string>

namespace brindlex::json {

std::string format_float(double value);

}  // namespace brindlex::json
