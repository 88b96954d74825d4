// Prints what the engine makes of a game descriptor on a computer described by
// flags: its validation report and hosting plan as pretty JSON. For developers
// checking a descriptor by hand; nothing here probes the real computer.
//
//   descriptor_report <game.json> [--platform linux-x64] [--cores N]
//   [--memory-mb N]
//                     [--free-disk-mb N] [--installed BUILD] [--version V]
//                     [--accept-licence]
//
// Exit status: 0 when hostable, 1 when not, 2 for bad arguments or an
// unreadable file.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "support/descriptor_report_json.hpp"

namespace {

int usage(std::string_view why) {
  std::cerr << why
            << "\nusage: descriptor_report <game.json> [--platform P] [--cores "
               "N] [--memory-mb N] "
               "[--free-disk-mb N] [--installed BUILD] [--version V] "
               "[--accept-licence]\n";
  return 2;
}

template <class Number>
bool read_number(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::test::ReportRequest request;
  request.machine.platform = "linux-x64";
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--accept-licence") {
      request.licence_accepted = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      if (!path.empty()) return usage("only one descriptor");
      path = arg;
      continue;
    }
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--platform") {
      request.machine.platform = value;
    } else if (arg == "--cores") {
      std::uint32_t cores = 0;
      ok = read_number(value, cores);
      request.machine.cpu_cores = cores;
    } else if (arg == "--memory-mb") {
      ok = read_number(value, request.machine.memory_mb);
    } else if (arg == "--free-disk-mb") {
      ok = read_number(value, request.machine.free_disk_mb);
    } else if (arg == "--installed") {
      request.installed = std::string(value);
    } else if (arg == "--version") {
      request.version = std::string(value);
    } else {
      return usage("unknown option " + std::string(arg));
    }
    if (!ok) return usage(std::string(arg) + " takes a whole number");
  }
  if (path.empty()) return usage("no descriptor");

  std::ifstream in(path, std::ios::binary);
  if (!in) return usage("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto value = vantrel::core::json::parse_value(text.str());
  if (!value) return usage(path + ": " + value.error().text());
  auto descriptor = vantrel::core::descriptor::deserialize_game_descriptor(std::move(*value));
  if (!descriptor) return usage(path + ": " + descriptor.error().message);

  vantrel::core::json::Value report = vantrel::test::descriptor_report_json(*descriptor, request);
  std::cout << vantrel::core::json::write_pretty(report) << '\n';
  return report["hosting"]["hostable"].get<bool>() ? 0 : 1;
}
