/*
 * Compares two JSON values by kind, then content: unsigned 1 differs from double 1.0.
 */
#include "json/value.h"

namespace brindlex::json {

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace brindlex::json
