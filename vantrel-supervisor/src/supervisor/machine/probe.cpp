#include "supervisor/machine/probe.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::supervisor {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// An optional "+", then nothing but decimal digits, without overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
  if (folder.native().starts_with('/')) return folder;
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (error) return folder;
  return current / folder;
}

// The folder itself when its status can be read (following links), else its nearest
// ancestor that can; "." when none is left.
std::filesystem::path nearest_existing(std::filesystem::path path) {
  while (true) {
    struct stat status;
    if (!path.empty() && ::stat(path.c_str(), &status) == 0) return path;
    auto parent = path.parent_path();
    if (path.empty() || parent == path) return ".";
    path = std::move(parent);
  }
}

std::optional<std::uint32_t> available_processors() {
  for (int count = 1024; count <= 1 << 16; count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return std::nullopt;
    std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    int error = errno;
    int found = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return found > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(found)) : std::nullopt;
    if (error != EINVAL) return std::nullopt;  // EINVAL: the kernel's mask is larger; try a larger set
  }
  return std::nullopt;
}

std::uint64_t free_disk_mb(const std::string& df_program, const std::filesystem::path& folder) {
  ChildCommand command;
  command.program = df_program;
  command.args = {"-Pk", folder.string()};
  command.stdin_mode = Stdio::null;
  auto output = capture_output(std::move(command));
  if (!output) return 0;                                // df could not be started
  return detail::free_mb_from_df(output->stdout_text);  // its exit status is not looked at
}

}  // namespace

namespace detail {

std::uint64_t memory_mb_from_meminfo(std::string_view meminfo) {
  while (!meminfo.empty()) {
    std::size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    if (line.starts_with("MemTotal:")) {
      auto pieces = split_whitespace(line);
      if (pieces.size() < 2) return 0;
      return parse_unsigned<std::uint64_t>(pieces[1]).value_or(0) / 1024;
    }
    if (end == std::string_view::npos) break;
    meminfo.remove_prefix(end + 1);
  }
  return 0;
}

std::uint64_t free_mb_from_df(std::string_view df_output) {
  if (df_output.ends_with('\n')) df_output.remove_suffix(1);
  if (df_output.empty()) return 0;
  std::size_t last_break = df_output.rfind('\n');
  std::string_view last = last_break == std::string_view::npos ? df_output : df_output.substr(last_break + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  auto pieces = split_whitespace(last);
  if (pieces.size() < 4) return 0;
  return parse_unsigned<std::uint64_t>(pieces[3]).value_or(0) / 1024;
}

std::optional<EphemeralPortRange> port_range_from_text(std::string_view text) {
  auto pieces = split_whitespace(text);
  if (pieces.size() != 2) return std::nullopt;
  auto first = parse_unsigned<std::uint32_t>(pieces[0]);
  auto last = parse_unsigned<std::uint32_t>(pieces[1]);
  if (!first || !last || *first < 1024 || *first > *last || *last > 65535) return std::nullopt;
  std::pair range{static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)};
  return EphemeralPortRange{"ip_local_port_range", range, range};
}

core::MachineFacts probe_machine_from(const std::filesystem::path& folder, const ProbeSources& sources) {
  const std::filesystem::path measured = nearest_existing(absolute_folder(folder));
  core::MachineFacts facts;
  facts.platform = "linux-x64";
  facts.cpu_cores = available_processors();
  if (auto meminfo = read_whole_file(sources.meminfo_path)) facts.memory_mb = memory_mb_from_meminfo(*meminfo);
  facts.free_disk_mb = free_disk_mb(sources.df_program, measured);
  return facts;
}

}  // namespace detail

core::MachineFacts probe_machine(const std::filesystem::path& folder) {
  return detail::probe_machine_from(folder, detail::ProbeSources{});
}

std::optional<EphemeralPortRange> read_ephemeral_port_range() {
  auto text = read_whole_file("/proc/sys/net/ipv4/ip_local_port_range");
  if (!text) return std::nullopt;
  return detail::port_range_from_text(*text);
}

const EphemeralPortRange& ephemeral_port_range() {
  // Initialised exactly once; threads that arrive meanwhile wait for it.
  static const EphemeralPortRange range =
      read_ephemeral_port_range().value_or(EphemeralPortRange{"iana-default", {49152, 65535}, {49152, 65535}});
  return range;
}

}  // namespace vantrel::supervisor
