// Property: a randomly filled request, written and read again, is the same request; in
// the object form, in the array form, and for every nested record on its own.
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "game/protocol/command.hpp"
#include "game/protocol/request_line.hpp"

namespace vantrel::game::protocol {
namespace {

namespace json = core::json;

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  bool coin() { return below(2) == 0; }
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_); }
  template <class T>
  T any() {
    return static_cast<T>(engine_());
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"a",    "Z",    "0",    " ", "\"", "\\", "/",      "\n", "\r", "\t",
                                                    "\x01", "\x1f", "\x7f", "é", "世", "😀",  "\u2028", "{",  ":"};
    std::string out;
    for (std::uint64_t n = below(10); n > 0; --n) out += pieces[below(pieces.size())];
    return out;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out(below(4));
    for (auto& t : out) t = text();
    return out;
  }

  template <class T, class Fill>
  std::optional<T> maybe(Fill fill) {
    if (coin()) return std::nullopt;
    T value{};
    fill(value);
    return value;
  }
  std::optional<std::string> maybe_text() {
    return maybe<std::string>([&](std::string& s) { s = text(); });
  }

  double finite_double() {
    while (true) {
      double d = std::bit_cast<double>(engine_());
      if (std::isfinite(d)) return d;
    }
  }

  json::Value value(int depth = 3) {
    switch (below(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return any<std::uint64_t>();
      case 3: return -static_cast<std::int64_t>(below(std::uint64_t{1} << 63)) - 1;
      case 4: return finite_double();
      case 5: return static_cast<double>(below(100));  // integral doubles stay doubles
      case 6: return text();
      case 7: {
        json::Value out = json::Value::array();
        for (std::uint64_t n = below(4); n > 0; --n) out.push_back(value(depth - 1));
        return out;
      }
      default: {
        json::Value out = json::Value::object();
        for (std::uint64_t n = below(4); n > 0; --n) out[text()] = value(depth - 1);
        return out;
      }
    }
  }

 private:
  std::mt19937_64 engine_;
};

// ---- Filling every record ----

void fill(Random& r, ModsRequest& m) { m = {r.text(), r.text()}; }
void fill(Random& r, PluginsRequest& p) { p = {r.text(), r.maybe_text()}; }
void fill(Random& r, JavaRequest& j) {
  j.runtime_dir = r.text();
  j.bundled = r.maybe<std::filesystem::path>([&](auto& p) { p = r.text(); });
}
void fill(Random& r, GeyserConfig& g) {
  g.path = r.text();
  g.keys.resize(r.below(3));
  for (auto& k : g.keys) k = {r.texts(), json::Box(r.value())};
}
void fill(Random& r, ModpackRequest& m) {
  m.modpack = r.text();
  m.cache_dir = r.text();
  m.exclude_files = r.text();
  m.overrides_exclusions = r.text();
  m.custom_icon = r.coin();
  m.geyser_config = r.maybe<GeyserConfig>([&](auto& g) { fill(r, g); });
}
void fill(Random& r, Install& i) {
  i.loader = r.text();
  i.version = r.maybe_text();
  i.loader_version = r.maybe_text();
  i.mods = r.maybe<ModsRequest>([&](auto& v) { fill(r, v); });
  i.modpack = r.maybe<ModpackRequest>([&](auto& v) { fill(r, v); });
  i.plugins = r.maybe<PluginsRequest>([&](auto& v) { fill(r, v); });
  i.java = r.maybe<JavaRequest>([&](auto& v) { fill(r, v); });
}
void fill(Random& r, ModRecord& m) { m = {r.text(), r.text(), r.text(), r.text()}; }
void fill(Random& r, Op& o) { o = {r.text(), r.text(), r.any<std::uint8_t>(), r.coin()}; }
void fill(Random& r, Listed& l) { l = {r.text(), r.text()}; }
void fill(Random& r, Banned& b) { b = {r.text(), r.text(), r.text(), r.text(), r.text(), r.text()}; }
template <class T>
std::vector<T> some(Random& r) {
  std::vector<T> out(r.below(3));
  for (auto& item : out) fill(r, item);
  return out;
}
void fill(Random& r, MinecraftFiles& f) {
  f.eula = r.coin();
  f.server_properties = r.maybe<std::vector<PropertyPair>>([&](auto& v) {
    v.resize(r.below(3));
    for (auto& p : v) p = {r.text(), r.text()};
  });
  f.ops = r.maybe<std::vector<Op>>([&](auto& v) { v = some<Op>(r); });
  f.whitelist = r.maybe<std::vector<Listed>>([&](auto& v) { v = some<Listed>(r); });
  f.banned_add = some<Banned>(r);
}
void fill(Random& r, Target& t) { t = {r.text(), r.any<std::uint16_t>()}; }
void fill(Random& r, DemuxSpec& d) {
  d.listen_port = r.any<std::uint16_t>();
  fill(r, d.java);
  fill(r, d.signaling);
}
void fill(Random& r, Companion& c) { c = {r.text(), r.text(), r.texts(), r.text(), r.maybe_text()}; }

void fill(Random& r, command::Hello& c) { c = {r.any<std::uint32_t>(), r.maybe_text()}; }
void fill(Random& r, command::Fetch& c) {
  c = {r.text(), json::Box(r.value()), r.text(), r.coin(), r.maybe_text(), r.maybe_text(), r.maybe_text()};
}
void fill(Random& r, command::Start& c) {
  c.server_id = r.text();
  c.descriptor = json::Box(r.value());
  c.server_dir = r.text();
  c.runtime_root = r.text();
  c.server_name = r.text();
  for (std::uint64_t n = r.below(4); n > 0; --n) c.settings[r.text()] = json::Box(r.value());
  for (std::uint64_t n = r.below(4); n > 0; --n) c.secrets[r.text()] = r.text();
  c.bind_address = r.maybe_text();
  c.licence_accepted = r.coin();
  c.runtime_version = r.maybe_text();
  c.java_path = r.maybe_text();
  c.import_folder = r.maybe_text();
  c.runtime_fetched = r.coin();
}
void fill(Random& r, command::StartMinecraft& c) {
  c.server_id = r.text();
  c.java_path = r.text();
  c.jar_path = r.maybe_text();
  c.java_args = r.maybe<std::vector<std::string>>([&](auto& v) { v = r.texts(); });
  c.working_dir = r.text();
  c.memory_mb = r.maybe<std::uint32_t>([&](auto& v) { v = r.any<std::uint32_t>(); });
  c.rcon_port = r.maybe<std::uint16_t>([&](auto& v) { v = r.any<std::uint16_t>(); });
  c.rcon_password = r.maybe_text();
  for (std::uint64_t n = r.below(4); n > 0; --n) c.plugin_env[r.text()] = r.text();
  c.files = r.maybe<MinecraftFiles>([&](auto& v) { fill(r, v); });
  c.install = r.maybe<Install>([&](auto& v) { fill(r, v); });
  c.exe_path = r.maybe_text();
  c.ready_marker = r.maybe_text();
  c.companion = r.maybe<Companion>([&](auto& v) { fill(r, v); });
  c.demux = r.maybe<DemuxSpec>([&](auto& v) { fill(r, v); });
}
void fill(Random& r, command::StartTunnel& c) { c = {r.text(), r.text(), r.text()}; }
void fill(Random& r, command::Console& c) { c = {r.text(), r.text(), r.maybe_text()}; }
void fill(Random& r, command::Stop& c) { c = {r.text()}; }
void fill(Random&, command::Status&) {}
void fill(Random&, command::Shutdown&) {}
void fill(Random& r, command::ExtensionStatus& c) { c = {r.text(), r.text(), r.maybe_text()}; }
void fill(Random& r, command::ExtensionForget& c) { c = {r.text(), r.text(), r.maybe_text()}; }
void fill(Random& r, command::PromptAnswer& c) { c = {r.text(), r.text(), r.text()}; }
// The pieces of a random text cannot spell a known tag.
void fill(Random& r, command::Unknown& c) { c.tag = r.text(); }

// ---- The array form, by the declared keys of each variant ----

// Keys in the order of the request tables; the array form gives them by position.
const std::vector<std::string>& keys_of(std::size_t index) {
  static const std::vector<std::vector<std::string>> keys = {
      {"protocol", "sealKey"},
      {"serverId", "descriptor", "runtimeRoot", "licenceAccepted", "runtimeVersion", "javaPath", "target"},
      {"serverId", "descriptor", "serverDir", "runtimeRoot", "serverName", "settings", "secrets", "bindAddress",
       "licenceAccepted", "runtimeVersion", "javaPath", "import", "runtimeFetched"},
      {"serverId", "javaPath", "jarPath", "javaArgs", "workingDir", "memoryMb", "rconPort", "rconPassword", "pluginEnv",
       "files", "install", "exePath", "readyMarker", "companion", "demux"},
      {"serverId", "binPath", "confPath"},
      {"serverId", "command", "reqId"},
      {"serverId"},
      {},
      {},
      {"extension", "runtimeRoot", "reqId"},
      {"extension", "runtimeRoot", "reqId"},
      {"serverId", "promptId", "value"},
      {},
  };
  return keys.at(index);
}

// The object's members by position; a member left out (an absent optional) is null.
json::Node as_array(const json::Node& object, const std::vector<std::string>& keys, std::size_t skip) {
  json::Node array;
  array.kind = json::Node::Kind::array;
  for (std::size_t i = 0; i < skip; ++i) array.items.push_back(object.members[i].second);
  for (const auto& key : keys) {
    json::Node item;
    for (const auto& [k, v] : object.members) {
      if (k == key) item = v;
    }
    array.items.push_back(std::move(item));
  }
  return array;
}

constexpr int kRounds = 300;

template <std::size_t I>
void round_trip_command(Random& r) {
  using T = std::variant_alternative_t<I, Command>;
  for (int round = 0; round < kRounds; ++round) {
    T value{};
    fill(r, value);
    Command command = value;
    json::Node node;
    command::write_value(node, command);

    std::string object_line = json::write_compact(node) + "\n";
    RequestLine read = parse_command_line(object_line);
    ASSERT_TRUE(std::holds_alternative<Command>(read)) << object_line;
    ASSERT_EQ(std::get<Command>(read), command) << object_line;

    std::string array_line = json::write_compact(as_array(node, keys_of(I), 1));
    read = parse_command_line(array_line);
    ASSERT_TRUE(std::holds_alternative<Command>(read)) << array_line;
    ASSERT_EQ(std::get<Command>(read), command) << array_line;
  }
}

template <std::size_t... I>
void round_trip_commands(Random& r, std::index_sequence<I...>) {
  (round_trip_command<I>(r), ...);
}

TEST(CommandRoundTrip, EveryRequestTypeReadsBackAsWritten) {
  Random r(0x5eed'0001);
  round_trip_commands(r, std::make_index_sequence<std::variant_size_v<Command>>{});
}

template <class T>
void round_trip_record(Random& r, const std::vector<std::string>& keys) {
  for (int round = 0; round < kRounds; ++round) {
    T value{};
    fill(r, value);
    json::Node node = json::to_node_typed(value);
    for (const json::Node& form : {node, as_array(node, keys, 0)}) {
      std::string text = json::write_compact(form);
      auto back = json::read_from_text<T>(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
      ASSERT_EQ(*back, value) << text;
    }
  }
}

TEST(CommandRoundTrip, EveryPayloadRecordReadsBackInBothForms) {
  Random r(0x5eed'0002);
  round_trip_record<Install>(r, {"loader", "version", "loaderVersion", "mods", "modpack", "plugins", "java"});
  round_trip_record<ModsRequest>(r, {"projects", "excluded"});
  round_trip_record<PluginsRequest>(r, {"customPlugins", "apiHost"});
  round_trip_record<JavaRequest>(r, {"runtimeDir", "bundled"});
  round_trip_record<ModpackRequest>(
      r, {"modpack", "cacheDir", "excludeFiles", "overridesExclusions", "customIcon", "geyserConfig"});
  round_trip_record<GeyserConfig>(r, {"path", "keys"});
  round_trip_record<ModRecord>(r, {"versionId", "mcVersion", "loader", "filePath"});
  round_trip_record<MinecraftFiles>(r, {"eula", "serverProperties", "ops", "whitelist", "bannedAdd"});
  round_trip_record<Op>(r, {"uuid", "name", "level", "bypassesPlayerLimit"});
  round_trip_record<Listed>(r, {"uuid", "name"});
  round_trip_record<Banned>(r, {"uuid", "name", "created", "source", "expires", "reason"});
  round_trip_record<DemuxSpec>(r, {"listenPort", "java", "signaling"});
  round_trip_record<Target>(r, {"host", "port"});
  round_trip_record<Companion>(r, {"label", "program", "args", "cwd", "waitFor"});
}

}  // namespace
}  // namespace vantrel::game::protocol
