// Seals or opens one record in a process that never had a seal key (unless given one),
// for the tests of what a keyless process does: `seal PURPOSE` and `open PURPOSE` read
// their input bytes on standard input; `--key HEX` first installs a key.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/engine/extensions/seal_key.hpp"
#include "core/engine/extensions/sealed_record.hpp"

int main(int argc, char** argv) {
  using namespace vantrel::core::extensions;
  int next = 1;
  if (argc > 3 && std::string_view(argv[1]) == "--key") {
    if (!install_seal_key_hex(argv[2])) return 2;
    next = 3;
  }
  if (argc != next + 2) return 2;
  const std::string_view action = argv[next];
  const std::string purpose = argv[next + 1];
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (action == "seal") {
    auto record = seal_secret(input, purpose);
    if (!record) {
      std::cout << "error: " << record.error();
      return 1;
    }
    std::cout << *record;
    return 0;
  }
  if (action == "open") {
    auto plaintext = open_sealed_record(input, purpose);
    if (!plaintext) {
      std::cout << "refused " << static_cast<int>(plaintext.error());
      return 1;
    }
    std::cout << "opened " << *plaintext;
    return 0;
  }
  return 2;
}
