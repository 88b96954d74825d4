// The value of one digit of base64 (RFC 4648), whose two alphabets differ only in their
// last two digits: "+/" in the standard one, "-_" in the URL-safe one.
#pragma once

namespace vantrel::core {

// 0 to 63 for a digit of the alphabet whose digits 62 and 63 are `digit_62` and `digit_63`;
// -1 for any other byte, the padding "=" included.
[[nodiscard]] constexpr int base64_digit(char c, char digit_62, char digit_63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == digit_62) return 62;
  if (c == digit_63) return 63;
  return -1;
}

}  // namespace vantrel::core
