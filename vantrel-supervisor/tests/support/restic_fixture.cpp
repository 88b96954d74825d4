#include "support/restic_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vantrel::test {

namespace restic = supervisor::restic;

std::string this_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

restic::ResticConfig rest_restic_config(const RestServer& server, std::string_view name,
                                        const std::filesystem::path& cache_dir) {
  restic::ResticConfig config;
  config.program = "restic";
  config.repository = server.repository(name);
  config.password = std::string(test_repository_password);
  config.cache_dir = cache_dir.string();
  config.host_name = this_host_name();
  return config;
}

restic::ResticOutput restic_or_throw(const restic::ResticConfig& config, std::vector<std::string> args) {
  std::string command;
  for (const auto& arg : args) command += " " + arg;
  auto run = restic::restic_run(config, std::move(args), restic::restic_ignore_line, restic::restic_never_cancelled);
  if (!run) throw std::runtime_error("restic" + command + ": " + run.error());
  if (!run->succeeded()) throw std::runtime_error("restic" + command + " failed:\n" + run->stderr_text);
  return std::move(*run);
}

void restic_init_repository(const restic::ResticConfig& config) { (void)restic_or_throw(config, {"init"}); }

std::string restic_backup_folder(const restic::ResticConfig& config, const std::filesystem::path& folder,
                                 std::vector<std::string> options) {
  std::vector<std::string> args{"backup", "--json", folder.string()};
  args.insert(args.end(), options.begin(), options.end());
  const auto output = restic_or_throw(config, std::move(args));
  std::string_view rest = output.stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object() && object.value("message_type", "") == "summary") return object.at("snapshot_id");
  }
  throw std::runtime_error("restic backup printed no summary:\n" + output.stdout_text);
}

std::optional<std::filesystem::path> restic_without_network(const std::filesystem::path& dir) {
  const auto names = dir / "nsswitch.conf";
  write_file(names, "hosts: files\n");
  // `unshare` makes the mounts of its new namespace private: the machine's own
  // nsswitch.conf is untouched.
  const std::string enter =
      "exec unshare --net --mount sh -c 'mount --bind \"$0\" /etc/nsswitch.conf && exec \"$@\"' \"" + names.string() +
      "\"";
  supervisor::ChildCommand probe;
  probe.program = "/bin/sh";
  probe.args = {"-c", enter + " true"};
  probe.stdin_mode = supervisor::Stdio::null;
  auto probed = supervisor::capture_output(std::move(probe));
  if (!probed || !WIFEXITED(probed->wait_status) || WEXITSTATUS(probed->wait_status) != 0) return std::nullopt;
  const auto program = dir / "restic-without-network";
  write_executable(program, "#!/bin/sh\n" + enter + " restic \"$@\"\n");
  return program;
}

void make_sparse_folder(const std::filesystem::path& folder, std::uint64_t total_bytes, int files) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < files; ++i) {
    const auto path = folder / ("part-" + std::to_string(i));
    { std::ofstream create(path, std::ios::binary); }
    std::filesystem::resize_file(path, total_bytes / static_cast<std::uint64_t>(files));
  }
}

}  // namespace vantrel::test
