// Drives one extension's sign-in store from its own process, for the tests of what
// crosses processes (locks, keys, memory records, warning lines) and of writes cut short.
//   sign_in_store_probe [--fsize BYTES] FOLDER PURPOSE OP...
// Each OP prints one line:
//   key:HEX        installs a seal key                     -> "key"
//   save:TOKEN     store_save_sign_in                      -> "stored <json>" | "error <code> <message>"
//   account:NAME   store_set_account                       -> "stored <json>" | "none" | "error ..."
//   open           store lock, then local_secret_open      -> "record <json>" | "none" | "error ..."
//   drop           store lock, store_remove_opened_record  -> "dropped" | "error ..."
//   forget         store lock, store_remove_sign_in        -> "forgotten" | "error ..."
// --fsize caps the size of files this process may write (RLIMIT_FSIZE).
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/extensions/seal_key.hpp"
#include "core/json/write.hpp"
#include "game/extensions/store/sign_in_store.hpp"

namespace {

using vantrel::game::runner::RunnerError;

void print_error(const RunnerError& error) {
  std::printf("error %s %s\n", std::string(vantrel::game::runner::code_text(error.code)).c_str(),
              error.message.c_str());
}

void print_record(const char* label, const vantrel::core::json::Value& record) {
  std::printf("%s %s\n", label, vantrel::core::json::write_compact(record).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel::game::extensions;
  int next = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--fsize") {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails with EFBIG instead
    const rlimit cap{std::strtoull(argv[2], nullptr, 10), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 2;
    next = 3;
  }
  if (argc < next + 2) {
    std::fputs("usage: sign_in_store_probe [--fsize BYTES] FOLDER PURPOSE OP...\n", stderr);
    return 2;
  }
  const SignInStore store{.folder = argv[next], .purpose = argv[next + 1], .spec = nullptr};
  for (int i = next + 2; i < argc; ++i) {
    const std::string_view op = argv[i];
    if (op.starts_with("key:")) {
      if (!vantrel::core::extensions::install_seal_key_hex(op.substr(4))) return 2;
      std::puts("key");
    } else if (op.starts_with("save:")) {
      auto stored = store_save_sign_in(store, op.substr(5));
      if (stored)
        print_record("stored", *stored);
      else
        print_error(stored.error());
    } else if (op.starts_with("account:")) {
      auto stored = store_set_account(store, op.substr(8));
      if (!stored)
        print_error(stored.error());
      else if (*stored)
        print_record("stored", **stored);
      else
        std::puts("none");
    } else if (op == "open" || op == "drop" || op == "forget") {
      auto held = store_lock(store.folder);
      if (!held) {
        print_error(held.error());
      } else if (op == "open") {
        auto record = local_secret_open(store);
        if (record)
          print_record("record", *record);
        else
          std::puts("none");
      } else {
        auto removed = op == "drop" ? store_remove_opened_record(store, *held) : store_remove_sign_in(store, *held);
        if (removed)
          std::puts(op == "drop" ? "dropped" : "forgotten");
        else
          print_error(removed.error());
      }
    } else {
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
