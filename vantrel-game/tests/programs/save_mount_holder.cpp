// A runner stand-in that is killed in the middle of a run: it takes the runtime lock of
// the game "holder" in the runtime root given first, links its save folder "Saves" to
// "world" in the server folder given second, starts the fixture game server under the
// save owner with one grandchild, and prints
//   grandchild <pid>
//   mounted
// then waits to be killed. Any failure prints "error <message>" and exits 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "game/runner/folder/runtime_lock.hpp"
#include "game/runner/folder/save_mounts.hpp"
#include "supervisor/job/spawn.hpp"
#include "support/child_lines.hpp"

namespace {

int fail(const std::string& message) {
  std::printf("error %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace vantrel::game::runner;
  if (argc != 3) {
    std::fputs("usage: save_mount_holder <runtime root> <server folder>\n", stderr);
    return 2;
  }
  const fs::path root = argv[1];
  vantrel::core::descriptor::GameDescriptor descriptor;
  descriptor.id = "holder";
  descriptor.saves.mounts = {{.runtime = "Saves", .server = "world"}};

  auto lock = lock_game_runtime(root, descriptor);
  if (!lock) return fail(lock.error().message);
  auto record = save_mount_record_path(root, descriptor);
  if (!record) return fail(record.error().message);
  std::error_code ignored;
  fs::create_directories(root / "holder", ignored);
  std::optional<SaveMountGuard> guard;
  guard.emplace(root / "holder", *record, std::nullopt, std::move(*lock));
  auto job = mount_saves(*guard, descriptor, argv[2]);
  if (!job) return fail(job.error().message);

  vantrel::supervisor::ProcessSpec spec;
  spec.program = vantrel::test::test_program("fixture_game_server");
  spec.args = {"--grandchildren", "1", "--ready-line", "fixture ready"};
  spec.job = *job;
  auto server = vantrel::supervisor::spawn_game_process(std::move(spec));
  if (!server) return fail(server.error());
  vantrel::test::LineReader out(server->stdout_reader.get());
  auto grandchild = out.until_prefix("grandchild ");
  if (!grandchild || !out.until_prefix("fixture ready")) return fail("the fixture did not start");
  std::printf("%s\nmounted\n", grandchild->c_str());
  std::fflush(stdout);
  while (true) ::pause();
}
