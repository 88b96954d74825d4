// The supervise worker as the tests run it when the Minecraft vendors are a local fixture:
// the worker itself, with this process's HTTP client and server installers pointed at the
// fixture whose port is in VANTREL_TEST_VENDOR_PORT and whose root certificate is in the
// PEM file VANTREL_TEST_VENDOR_ROOT. The program proper never takes either from its
// environment.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "game/runner/supervise_worker.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/temp_dir.hpp"

int main() {
  // As in the program's entry: a closed peer must not end the worker.
  std::signal(SIGPIPE, SIG_IGN);
  const char* port = std::getenv("VANTREL_TEST_VENDOR_PORT");
  const char* root = std::getenv("VANTREL_TEST_VENDOR_ROOT");
  if (port == nullptr || root == nullptr) {
    std::fprintf(stderr, "VANTREL_TEST_VENDOR_PORT and VANTREL_TEST_VENDOR_ROOT name the vendors' fixture.\n");
    return 2;
  }
  vantrel::test::use_minecraft_vendors_at(static_cast<std::uint16_t>(std::stoul(port)), vantrel::test::read_file(root));
  auto served = vantrel::game::runner::supervise_main();
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().c_str());
    return 1;
  }
  return 0;
}
