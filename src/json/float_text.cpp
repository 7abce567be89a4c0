#include "json/float_text.h"

#include <charconv>
#include <cmath>

namespace brindlex::json {

namespace {

// The shortest round-trip digits d1 d2 ... dn and the exponent e of the
// value d1.d2...dn * 10^e, from the standard library's shortest form.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(double magnitude) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
  Decimal decimal;
  const char* p = buffer;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits.push_back(*p);
  }
  if (p != end) {
    // to_chars writes no terminator, and from_chars takes no '+'.
    const char* exponent = p + 1;
    if (exponent != end && *exponent == '+') ++exponent;
    std::from_chars(exponent, end, decimal.exponent);
  }
  return decimal;
}

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  std::string text = std::signbit(value) ? "-" : "";
  if (std::isinf(value)) return text + "inf";
  if (value == 0) return text + "0.0";

  const Decimal decimal = shortest_decimal(std::fabs(value));
  const std::string& digits = decimal.digits;
  const int length = static_cast<int>(digits.size());
  const int point = decimal.exponent + 1;  // digits before the decimal point
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // chains of string operator+.
  if (point >= length && point <= 16) {
    text.append(digits).append(point - length, '0').append(".0");
  } else if (point > 0 && point <= 16) {
    text.append(digits, 0, point).append(".").append(digits, point);
  } else if (point > -5 && point <= 0) {
    text.append("0.").append(-point, '0').append(digits);
  } else {
    text.append(digits, 0, 1);
    if (length > 1) text.append(".").append(digits, 1);
    text.append("e").append(std::to_string(point - 1));
  }
  return text;
}

}  // namespace brindlex::json
