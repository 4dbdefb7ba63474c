// Decimal digits written straight into the caller's storage; inline, as
// every frame line carries a number.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>

// Digits of the largest unsigned value.
constexpr size_t decimal_length_max = std::numeric_limits<unsigned>::digits10 + 1;

namespace decimal_detail {

// "00" to "99": two digits per division.
struct digit_pair_table {
  char pairs[200] = {};
  constexpr digit_pair_table() {
    for (size_t number = 0; number < 100; ++number) {
      pairs[2 * number] = static_cast<char>('0' + number / 10);
      pairs[2 * number + 1] = static_cast<char>('0' + number % 10);
    }
  }
};
inline constexpr digit_pair_table digit_pairs;

// The two digits of `value`, which is below 100.
inline const char* digit_pair(unsigned value) {
  return digit_pairs.pairs + 2 * static_cast<size_t>(value);
}

inline constexpr unsigned powers_of_ten[] = {10U,      100U,      1000U,      10000U,     100000U,
                                             1000000U, 10000000U, 100000000U, 1000000000U};
static_assert(sizeof powers_of_ten / sizeof powers_of_ten[0] + 1 == decimal_length_max);

inline size_t decimal_length(unsigned value) {
  size_t length = 1;
  for (const unsigned power : powers_of_ten) {
    if (value < power) break;
    ++length;
  }
  return length;
}

}  // namespace decimal_detail

// Writes `value` in decimal at `at`, which has room for
// decimal_length_max characters; returns the end of the digits.
inline char* put_decimal(char* at, unsigned value) {
  char* const end = at + decimal_detail::decimal_length(value);
  char* digit = end;
  while (value >= 100) {
    digit -= 2;
    memcpy(digit, decimal_detail::digit_pair(value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    memcpy(digit - 2, decimal_detail::digit_pair(value), 2);
  } else {
    digit[-1] = static_cast<char>('0' + value);
  }
  return end;
}
