// Installs the translation-layer shim as a runner does before a start, with the cpuinfo
// file named by the first argument standing in for /proc/cpuinfo, and prints the outcome
// on one line:
//   ok LD_PRELOAD=<value>     the environment the game server would get
//   ok LD_PRELOAD unset
//   error <code> <message>
// A second argument is the LD_PRELOAD value the game's own launch rendered. The shim goes
// into the folder named by TMPDIR, as in a runner.
#include <cstdio>
#include <string>

#include "game/runner/job/translation_shim.hpp"

int main(int argc, char** argv) {
  using namespace vantrel::game::runner;
  if (argc < 2 || argc > 3) {
    std::fputs("usage: shim_installer <cpuinfo> [LD_PRELOAD]\n", stderr);
    return 2;
  }
  EnvironmentMap env;
  if (argc == 3) env["LD_PRELOAD"] = argv[2];
  detail::ShimSources sources;
  sources.cpuinfo_path = argv[1];
  auto installed = detail::install_translation_shim_from(env, sources);
  if (!installed) {
    std::printf("error %s %s\n", std::string(code_text(installed.error().code)).c_str(),
                installed.error().message.c_str());
    return 0;
  }
  auto preload = env.find("LD_PRELOAD");
  if (preload == env.end()) {
    std::printf("ok LD_PRELOAD unset\n");
  } else {
    std::printf("ok LD_PRELOAD=%s\n", preload->second.c_str());
  }
  return 0;
}
