#include "supervisor/minecraft_fetch/spigot_buildtools.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <vector>

#include "core/text/vdf.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/folder_jars.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"
#include "supervisor/minecraft_fetch/loader_installer.hpp"
#include "supervisor/threads/process_setting.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCancelled = "The server install was cancelled.";
constexpr std::array<std::string_view, 4> kCheckouts{"BuildData", "Bukkit", "CraftBukkit", "Spigot"};
constexpr std::chrono::seconds kBuildLimit{600};

ProcessSetting<SpigotSources>& spigot_setting() {
  static ProcessSetting<SpigotSources> setting;
  return setting;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Installs that share one BuildTools folder take turns through a lock file beside it (a
// lock inside would be taken for one left by an interrupted BuildTools run).
class FolderTurn {
 public:
  static std::expected<FolderTurn, std::string> take(const fs::path& folder, const std::function<bool()>& stop) {
    fs::path lock_path = folder;
    lock_path += ".lock";
    auto fd = open_regular_file(lock_path, O_WRONLY | O_CREAT);
    if (!fd) {
      return std::unexpected(fmt::format("The BuildTools folder cannot be locked: {}", file_error_text(fd.error())));
    }
    for (;;) {
      if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return FolderTurn(std::move(*fd));
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return std::unexpected(fmt::format("The BuildTools folder cannot be locked: {}", os_error_text(errno)));
      }
      if (stop && stop()) return std::unexpected(std::string(kCancelled));
      ::usleep(200 * 1000);
    }
  }

 private:
  explicit FolderTurn(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;  // closing it ends the turn
};

// The version becomes part of a file name and an address, so it must be one plain name.
bool is_usable_version(std::string_view version) {
  return core::vdf::is_plain_file_name(version) && version.find("..") == std::string_view::npos &&
         version.find_first_of("?#% ") == std::string_view::npos;
}

std::string mirror_address(std::string_view mirror, std::string_view flavour, std::string_view version) {
  while (mirror.ends_with('/')) mirror.remove_suffix(1);
  return fmt::format("{}/{}/{}-{}.jar", mirror, flavour, flavour, version);
}

void remove_patched_checkouts(const fs::path& folder, const std::function<void(std::string_view)>& log) {
  for (std::string_view name : kCheckouts) {
    const fs::path checkout = folder / name;
    std::string head;
    if (auto text = read_whole_file((checkout / ".git/HEAD").string())) head = std::move(*text);
    if (core::unicode::trim_white_space(head) == "ref: refs/heads/patched") {
      log(fmt::format("[BuildTools] Removing {}: an earlier run left it unusable.", name));
      remove_quietly(checkout);
    }
  }
}

}  // namespace

SpigotSources spigot_sources() { return spigot_setting().get(); }

void set_spigot_sources(SpigotSources sources) { spigot_setting().set(std::move(sources)); }

std::optional<fs::path> find_built_jar(const fs::path& folder, std::string_view flavour, std::string_view version) {
  const std::string stem = fmt::format("{}-{}", flavour, version);
  auto listing = FolderListing::open(folder);
  if (!listing) return std::nullopt;
  std::optional<std::string> best;
  while (std::optional<std::string> name = find_prefixed_jar(*listing, stem)) {
    // Right after the version comes ".jar" or a '-' and a suffix: spigot-1.21.10.jar does
    // not belong to 1.21.1.
    const std::string_view rest = std::string_view(*name).substr(stem.size());
    if (rest != ".jar" && !rest.starts_with('-')) continue;
    // The scan goes by names: a folder so named, or a name repaired from bytes that are not
    // UTF-8, is no jar that can be started under that name.
    if (!is_plain_file_at(folder / *name)) continue;
    if (!best || *name > *best) best = std::move(*name);
  }
  if (!best) return std::nullopt;
  return folder / *best;
}

void remove_stale_lock_files(const fs::path& folder) {
  std::vector<fs::path> locks;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!it->is_directory(ignored) || it->is_symlink(ignored)) {
      if (it->path().filename().native().ends_with(".lock")) locks.push_back(it->path());
    }
  }
  for (const fs::path& lock : locks) {
    std::error_code ignored;
    fs::remove(lock, ignored);
  }
}

std::expected<fs::path, std::string> build_spigot_server(const fs::path& folder, std::string_view flavour,
                                                         std::string_view version, const SpigotJava& java,
                                                         const std::function<void(std::string_view)>& log_line,
                                                         const std::function<bool()>& stop_check) {
  const auto log = [&](std::string_view line) {
    if (log_line) log_line(line);
  };
  const auto stopped = [&] { return stop_check && stop_check(); };
  if (!is_usable_version(version)) {
    return std::unexpected(
        fmt::format("\"{}\" is not a Minecraft version BuildTools can build.", core::unicode::take_chars(version, 64)));
  }

  std::error_code made;
  fs::create_directories(folder, made);
  if (made) {
    return std::unexpected(fmt::format("The BuildTools folder cannot be created: {}", os_error_text(made.value())));
  }
  auto turn = FolderTurn::take(folder, stop_check);
  if (!turn) return std::unexpected(turn.error());

  const fs::path expected_jar = folder / fmt::format("{}-{}.jar", flavour, version);
  std::optional<fs::path> earlier =
      is_plain_file_at(expected_jar) ? std::optional(expected_jar) : find_built_jar(folder, flavour, version);
  if (earlier) {
    log(fmt::format("[Vantrel] Using the {} {} server built earlier.", flavour, version));
    return *earlier;
  }

  const SpigotSources sources = spigot_sources();
  log(fmt::format("[BuildTools] Trying a prebuilt jar from {}...", url_host_for_message(sources.prebuilt_mirror)));
  // Without a published digest these come only over https, redirects included.
  if (http_download_to_file(mirror_address(sources.prebuilt_mirror, flavour, version), expected_jar, std::nullopt,
                            stop_check)) {
    return expected_jar;
  }
  if (stopped()) return std::unexpected(std::string(kCancelled));
  remove_quietly(expected_jar);
  log("[BuildTools] Not there; compiling from source with BuildTools (about ten minutes the first time)...");

  const fs::path buildtools = folder / "BuildTools.jar";
  std::error_code probe;
  if (!fs::exists(fs::symlink_status(buildtools, probe))) {
    if (auto downloaded = http_download_to_file(sources.buildtools_address, buildtools, std::nullopt, stop_check);
        !downloaded) {
      return std::unexpected(downloaded.error());
    }
  }

  remove_stale_lock_files(folder);
  remove_patched_checkouts(folder, log);

  auto jdk = ensure_java_runtime(java.request, java.major, true, java.progress, java.stop_check);
  if (!jdk) return std::unexpected(jdk.error());
  const fs::path bin = jdk->parent_path();
  if (bin.empty() || bin == bin.root_path() || bin.parent_path().empty()) {
    return std::unexpected("The JDK is not in a folder BuildTools can use.");
  }
  const fs::path jdk_home = bin.parent_path();

  const LoaderInstallerRun run{
      .program = jdk->string(),
      .args = {"-jar", buildtools.string(), "--rev", std::string(version), "--compile", std::string(flavour),
               "--nogui"},
      .working_dir = folder,
      .time_limit = kBuildLimit,
      .env = {{"JAVA_HOME", jdk_home.string()}},
  };
  if (auto built = run_loader_installer(run, log, stop_check); !built) {
    if (stopped()) return std::unexpected(std::string(kCancelled));
    log("[BuildTools] It failed; starting again from clean sources.");
    for (std::string_view name : kCheckouts) remove_quietly(folder / name);
    remove_quietly(folder / "work");
    if (auto rebuilt = run_loader_installer(run, log, stop_check); !rebuilt) return std::unexpected(rebuilt.error());
  }

  if (is_plain_file_at(expected_jar)) return expected_jar;
  if (std::optional<fs::path> jar = find_built_jar(folder, flavour, version)) return *jar;
  return std::unexpected(fmt::format("BuildTools did not produce a {} jar for {}.", flavour, version));
}

}  // namespace vantrel::supervisor
