#include "game/minecraft/client/loader_processors.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json/lookup.hpp"
#include "core/minecraft/forge_installer.hpp"
#include "core/minecraft/library_path.hpp"
#include "core/minecraft/processor_data.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "core/read_limits.hpp"
#include "core/unicode.hpp"
#include "core/zip/entry.hpp"
#include "game/minecraft/client/client_libraries.hpp"
#include "game/minecraft/client/client_zip.hpp"
#include "game/minecraft/client/forge_installer_jar.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/kept_file.hpp"
#include "game/minecraft/client/version_paths.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/digest.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace json = core::json;
namespace mc = core::minecraft;

constexpr std::string_view kExtractGroup = "vantrel.forge-installer-extracts";
// The longest standard-error line kept for a failure message; the rest of a longer one is
// dropped, so a processor that writes without line breaks cannot grow the launcher.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

std::string path_text(const std::filesystem::path& path) { return core::unicode::to_valid_utf8(path.native()); }

std::optional<std::vector<std::string>> string_list(const json::Value& entry, std::string_view key, bool& readable) {
  const json::Value* member = json::find_member(entry, key);
  if (member == nullptr) return std::nullopt;
  if (!member->is_array()) {
    readable = false;
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (const json::Value& item : *member) {
    if (!item.is_string()) {
      readable = false;
      return std::nullopt;
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::optional<std::vector<Processor>> read_processors(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Processor> processors;
  for (const json::Value& entry : value) {
    const std::string* jar = json::find_string(entry, "jar");
    if (!entry.is_object() || jar == nullptr) return std::nullopt;
    bool readable = true;
    Processor processor;
    processor.jar = *jar;
    processor.classpath = string_list(entry, "classpath", readable).value_or(std::vector<std::string>{});
    processor.args = string_list(entry, "args", readable).value_or(std::vector<std::string>{});
    const json::Value* sides = json::find_member(entry, "sides");
    if (sides == nullptr || !sides->is_null()) processor.sides = string_list(entry, "sides", readable);
    if (const json::Value* outputs = json::find_member(entry, "outputs"); outputs != nullptr && !outputs->is_null()) {
      if (!outputs->is_object()) return std::nullopt;
      processor.outputs.emplace();
      for (const auto& [file, digest] : outputs->items()) {
        if (!digest.is_string()) return std::nullopt;
        processor.outputs->emplace(file, digest.get<std::string>());
      }
    }
    if (!readable) return std::nullopt;
    processors.push_back(std::move(processor));
  }
  return processors;
}

bool is_bracketed(std::string_view text, char open, char close) {
  return text.size() >= 2 && text.front() == open && text.back() == close;
}

// The text of a coordinate's library path, checked to stay in the libraries folder.
std::expected<std::string, std::string> library_path_text(const ClientInstallOptions& options,
                                                          std::string_view coordinate) {
  const std::string relative = mc::library_artifact_path(coordinate);
  if (auto placed = library_path_in_folder(options.baseDir, relative); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return mc::join_platform_path(path_text(options.baseDir / "libraries"), relative,
                                options.platform.classpath_separator);
}

// Every Unicode White_Space character taken out.
std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const core::unicode::Decoded decoded = core::unicode::decode_at(text, at);
    if (!core::unicode::is_white_space(decoded.scalar)) out.append(text.substr(at, decoded.length));
    at += decoded.length;
  }
  return out;
}

std::optional<std::string> processor_main_class(const std::filesystem::path& jar) {
  auto archive = open_zip_archive(jar);
  if (!archive) return std::nullopt;
  const std::optional<std::uint64_t> index = find_zip_entry(*archive, "META-INF/MANIFEST.MF");
  if (!index) return std::nullopt;
  auto manifest = core::read_zip_entry(archive->get(), *index, core::kJarMetadataLimit);
  if (!manifest || !core::unicode::is_valid_utf8(*manifest)) return std::nullopt;
  std::string_view rest(*manifest);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string compact = without_white_space(line);
    constexpr std::string_view kKey = "Main-Class:";
    if (compact.starts_with(kKey) && compact.size() > kKey.size()) return compact.substr(kKey.size());
  }
  return std::nullopt;
}

// The last line of a stream, kept while it is read: whatever follows the last line break,
// or the line before it when the stream ends with one.
class LastLine {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        last_ = std::move(current_);
        current_.clear();
        continue;
      }
      if (current_.size() < kKeptLineBytes) current_.push_back(c);
    }
  }
  [[nodiscard]] std::string text() const {
    std::string line = current_.empty() ? last_ : current_;
    if (line.ends_with('\r')) line.pop_back();
    return core::unicode::to_valid_utf8(line);
  }

 private:
  std::string last_;
  std::string current_;
};

// Runs one processor to its end with both output streams drained together, so a chatty one
// never blocks on a full pipe. Gives the wait status and the last line of standard error.
std::expected<std::pair<int, std::string>, int> run_processor_child(const std::string& java,
                                                                    std::vector<std::string> args) {
  supervisor::ChildCommand command;
  command.program = java;
  command.args = std::move(args);
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) return std::unexpected(child.error());

  LastLine last;
  std::array<pollfd, 2> fds{pollfd{child->stdout_pipe.get(), POLLIN, 0}, pollfd{child->stderr_pipe.get(), POLLIN, 0}};
  int open_streams = 2;
  std::array<char, 16384> buffer{};
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll passes over negative descriptors
        --open_streams;
        continue;
      }
      if (i == 1) last.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  child->stdout_pipe.reset();
  child->stderr_pipe.reset();
  auto status = child->handle->wait();
  if (!status) return std::unexpected(status.error());
  return std::pair<int, std::string>{*status, last.text()};
}

// The processor's class path in order: its "classpath", then its own jar.
std::vector<const std::string*> classpath_coordinates(const Processor& processor) {
  std::vector<const std::string*> coordinates;
  for (const std::string& coordinate : processor.classpath) coordinates.push_back(&coordinate);
  coordinates.push_back(&processor.jar);
  return coordinates;
}

// One file a processor makes, its arguments' forms filled in.
struct ProcessorOutput {
  std::string path;
  std::string sha1;  // lower-case hexadecimal
};

std::expected<std::vector<ProcessorOutput>, std::string> processor_outputs(
    const Processor& processor, const std::map<std::string, std::string>& data, const ClientInstallOptions& options) {
  std::vector<ProcessorOutput> outputs;
  if (!processor.outputs) return outputs;
  for (const auto& [file, digest] : *processor.outputs) {
    auto path = expand_processor_argument(file, data, options);
    if (!path) return std::unexpected(std::move(path.error()));
    auto given = expand_processor_argument(digest, data, options);
    if (!given) return std::unexpected(std::move(given.error()));
    std::string_view text = *given;
    if (is_bracketed(text, '\'', '\'')) text = text.substr(1, text.size() - 2);
    const std::optional<std::string> sha1 = supervisor::lower_hex_digest(text, 40);
    if (!sha1) {
      return std::unexpected(
          fmt::format("A loader processor ({}) names no SHA-1 for what it makes at {}.", processor.jar, *path));
    }
    outputs.push_back(ProcessorOutput{std::move(*path), *sha1});
  }
  return outputs;
}

// Everything the processor makes is there as it must be: running it again would change
// nothing.
bool outputs_in_place(const std::vector<ProcessorOutput>& outputs) {
  return !outputs.empty() && std::all_of(outputs.begin(), outputs.end(), [](const ProcessorOutput& output) {
    return file_matches(ExpectedFile{output.path, 0, output.sha1});
  });
}

std::expected<void, std::string> check_processor_outputs(const Processor& processor,
                                                         const std::vector<ProcessorOutput>& outputs) {
  for (const ProcessorOutput& output : outputs) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(output.path, error)) {
      return std::unexpected(fmt::format("A loader processor ({}) did not make {}.", processor.jar, output.path));
    }
    auto found = supervisor::file_digest_hex(output.path, supervisor::DigestKind::sha1);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found != output.sha1) {
      return std::unexpected(
          fmt::format("A loader processor ({}) made {} with the SHA-1 {}, not the {} Forge's "
                      "installer gives.",
                      processor.jar, output.path, *found, output.sha1));
    }
  }
  return {};
}

}  // namespace

std::vector<Processor> client_processors(const mc::VersionInfo& version) {
  if (!version.processors) return {};
  std::optional<std::vector<Processor>> all = read_processors(version.processors->get());
  if (!all) return {};
  std::vector<Processor> kept;
  for (Processor& processor : *all) {
    const bool client = !processor.sides ||
                        std::find(processor.sides->begin(), processor.sides->end(), "client") != processor.sides->end();
    if (client) kept.push_back(std::move(processor));
  }
  return kept;
}

std::map<std::string, std::string> processor_data_map(const ClientInstallOptions& options,
                                                      const mc::VersionInfo& version) {
  std::map<std::string, std::string> data;
  if (version.data && version.data->get().is_object()) {
    for (const auto& [key, value] : version.data->get().items()) {
      if (auto entry = mc::client_data_value(key, value)) data.insert(std::move(*entry));
    }
  }
  data["SIDE"] = "client";
  data["MINECRAFT_JAR"] = path_text(client_jar_path(options.baseDir, options.gameVersion));
  data["MINECRAFT_VERSION"] = options.gameVersion;
  data["ROOT"] = path_text(options.baseDir);
  data["LIBRARY_DIR"] = path_text(options.baseDir / "libraries");
  return data;
}

std::expected<std::string, std::string> expand_processor_argument(const std::string& argument,
                                                                  const std::map<std::string, std::string>& data,
                                                                  const ClientInstallOptions& options) {
  if (is_bracketed(argument, '{', '}')) {
    auto found = data.find(argument.substr(1, argument.size() - 2));
    if (found == data.end()) return argument;
    const std::string& value = found->second;
    if (is_bracketed(value, '[', ']')) return library_path_text(options, value.substr(1, value.size() - 2));
    return value;
  }
  if (is_bracketed(argument, '[', ']')) return library_path_text(options, argument.substr(1, argument.size() - 2));
  return argument;
}

std::expected<void, std::string> restore_installer_extracts(const std::filesystem::path& base,
                                                            std::span<const mc::Library> libraries) {
  const std::string prefix = fmt::format("{}:", kExtractGroup);
  std::map<std::string, std::vector<std::string>> groups;  // installer version to names, ascending
  for (const mc::Library& library : libraries) {
    if (!library.name.starts_with(prefix)) continue;
    std::error_code ignored;
    if (std::filesystem::exists(base / "libraries" / mc::library_artifact_path(library.name), ignored)) continue;
    const std::size_t first = library.name.find(':');
    const std::size_t second = library.name.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::size_t third = library.name.find(':', second + 1);
    groups[library.name.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1)]
        .push_back(library.name);
  }

  for (const auto& [version, names] : groups) {
    write_standard_error_line(fmt::format("Restoring {} file(s) from Forge's installer {}...", names.size(), version));
    auto installer = download_forge_installer(base, version);
    if (!installer) return std::unexpected(std::move(installer.error()));
    auto restore = [&]() -> std::expected<void, std::string> {
      for (const std::string& name : names) {
        const std::size_t at = name.rfind('@');
        std::optional<std::string> entry;
        if (at != std::string::npos) {
          const std::string extension = name.substr(at + 1);
          const std::string coordinate = name.substr(0, at);
          std::size_t from = 0;
          for (int field = 0; field < 3 && from != std::string::npos; ++field) {
            const std::size_t colon = coordinate.find(':', from);
            from = colon == std::string::npos ? std::string::npos : colon + 1;
          }
          if (from != std::string::npos) {
            const std::string file = coordinate.substr(from, coordinate.find(':', from) - from);
            const std::string path = fmt::format("data/{}.{}", file, extension);
            auto back = mc::installer_data_coordinate(version, path);
            if (back && *back == name) entry = path;
          }
        }
        if (!entry) return std::unexpected(fmt::format("{} is not an installer file.", name));
        auto written = write_installer_library(base, installer->archive, name, *entry, version);
        if (!written) return written;
      }
      return {};
    };
    auto restored = restore();
    installer->archive.reset();
    std::error_code ignored;
    std::filesystem::remove(installer->path, ignored);
    if (!restored) return restored;
  }
  return {};
}

std::expected<void, std::string> run_loader_processors(const ClientInstallOptions& options,
                                                       const mc::VersionInfo& version,
                                                       const std::optional<std::filesystem::path>& java) {
  const std::vector<Processor> processors = client_processors(version);
  if (processors.empty()) return {};
  if (!java) return std::unexpected("This loader's install needs Java: pass --runtime-dir.");
  const std::map<std::string, std::string> data = processor_data_map(options, version);

  for (std::size_t i = 0; i < processors.size(); ++i) {
    const Processor& processor = processors[i];
    write_standard_error_line(fmt::format("Preparing the loader ({}/{})...", i + 1, processors.size()));
    json::Value object = json::Value::object();
    object["stage"] = "processors";
    object["index"] = i;
    object["total"] = processors.size();
    object["name"] = processor.jar;
    emit_install_progress(std::move(object));

    auto outputs = processor_outputs(processor, data, options);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (outputs_in_place(*outputs)) continue;

    auto jar = library_path_in_folder(options.baseDir, mc::library_artifact_path(processor.jar));
    if (!jar) return std::unexpected(std::move(jar.error()));
    const std::optional<std::string> main_class = processor_main_class(*jar);
    if (!main_class) return std::unexpected(fmt::format("No Main-Class in processor jar {}", processor.jar));

    std::vector<std::string> entries;
    for (const std::string* coordinate : classpath_coordinates(processor)) {
      auto placed = library_path_in_folder(options.baseDir, mc::library_artifact_path(*coordinate));
      if (!placed) return std::unexpected(std::move(placed.error()));
      mc::push_library_path(entries, options.baseDir, *coordinate);
    }
    std::string classpath;
    for (const std::string& entry : entries) {
      if (!classpath.empty()) classpath += options.platform.classpath_separator;
      classpath += entry;
    }

    std::vector<std::string> args{"-cp", classpath, *main_class};
    for (const std::string& argument : processor.args) {
      auto expanded = expand_processor_argument(argument, data, options);
      if (!expanded) return std::unexpected(std::move(expanded.error()));
      args.push_back(std::move(*expanded));
    }
    auto ran = run_processor_child(java->string(), std::move(args));
    if (!ran)
      return std::unexpected(
          fmt::format("A loader processor could not be run: {}", supervisor::os_error_text(ran.error())));
    const int status = ran->first;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(fmt::format("A loader processor ({}) failed: {}", processor.jar, ran->second));
    }
    if (auto checked = check_processor_outputs(processor, *outputs); !checked) return checked;
  }
  return {};
}

}  // namespace vantrel::game::minecraft_client
