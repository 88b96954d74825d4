// Every descriptor record, filled at random, is written in object form and in array form
// and reads back as the same record.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

class Filler {
 public:
  explicit Filler(std::uint64_t seed) : rng_(seed) {}

  void fill(std::string& s) {
    // Characters that need escaping, placeholders' braces and multi-byte UTF-8.
    static const char* const pieces[] = {"a",    "Z", "0", " ", "\"", "\\", "\n", "\t",        "\x01",
                                         "\x1f", "{", "}", "/", "é",  "€",  "😀",  "port:game", "-"};
    s.clear();
    for (std::size_t n = below(9); n > 0; --n) s += pieces[below(std::size(pieces))];
  }
  void fill(bool& b) { b = coin(); }
  void fill(std::uint16_t& v) { v = edge_or_any<std::uint16_t>(); }
  void fill(std::uint32_t& v) { v = edge_or_any<std::uint32_t>(); }
  void fill(std::uint64_t& v) { v = edge_or_any<std::uint64_t>(); }
  void fill(std::int64_t& v) { v = edge_or_any<std::int64_t>(); }
  void fill(json::Box& box) { box = json::Box(random_value(3)); }

  template <class T>
  void fill(std::optional<T>& o) {
    if (coin()) {
      o.reset();
    } else {
      T value{};
      fill(value);
      o = std::move(value);
    }
  }
  template <class T>
  void fill(std::vector<T>& items) {
    items.resize(below(4));
    for (T& item : items) fill(item);
  }
  template <class T>
  void fill(std::map<std::string, T>& entries) {
    entries.clear();
    for (std::size_t n = below(4); n > 0; --n) {
      std::string key;
      fill(key);
      fill(entries[key]);
    }
  }

  void fill(RuntimeSource& e) { e = pick<RuntimeSource>(6); }
  void fill(ExtractKind& e) { e = pick<ExtractKind>(2); }
  void fill(CwdBase& e) { e = pick<CwdBase>(2); }
  void fill(HostProgram& e) { e = pick<HostProgram>(2); }
  void fill(SettingType& e) { e = pick<SettingType>(3); }
  void fill(StoreKind& e) { e = pick<StoreKind>(3); }
  void fill(JoinMethod& e) { e = pick<JoinMethod>(3); }
  void fill(ConsoleVia& e) { e = pick<ConsoleVia>(3); }
  void fill(RconProtocol& e) { e = pick<RconProtocol>(3); }
  void fill(StopVia& e) { e = pick<StopVia>(3); }
  void fill(PortProto& e) { e = pick<PortProto>(2); }
  void fill(ConfigFormat& e) { e = pick<ConfigFormat>(5); }
  void fill(PlayerCount& e) { e = pick<PlayerCount>(4); }
  void fill(PingMethod& e) { e = pick<PingMethod>(3); }

  void fill(Mods& r) { fill(r.supported); }
  void fill(Extension& r) {
    fill(r.name);
    fill(r.config);
  }
  void fill(Tool& r) {
    fill(r.url);
    fill(r.sha256);
    fill(r.extract);
    fill(r.exe);
  }
  void fill(SignIn& r) {
    fill(r.url);
    fill(r.code);
  }
  void fill(Bootstrap& r) {
    fill(r.metadata_url);
    fill(r.artifact_url);
    fill(r.args);
    fill(r.ready);
    fill(r.sign_in_command);
    fill(r.expires);
    fill(r.signed_in);
    fill(r.download_command);
    fill(r.produces);
    fill(r.keep);
    fill(r.discard);
    fill(r.seed);
  }
  void fill(Runtime& r) {
    fill(r.source);
    fill(r.url);
    fill(r.sha256);
    fill(r.size);
    fill(r.extract);
    fill(r.strip_components);
    fill(r.version_setting);
    fill(r.app_id);
    fill(r.build_id);
    fill(r.size_mb);
    fill(r.tool);
    fill(r.args);
    fill(r.version_args);
    fill(r.sign_in);
    fill(r.bootstrap);
  }
  void fill(Launch& r) {
    fill(r.exe);
    fill(r.args);
    fill(r.env);
    fill(r.cwd);
    fill(r.cwd_base);
    fill(r.program);
  }
  void fill(Platform& r) {
    fill(r.runtime);
    fill(r.launch);
  }
  void fill(Setting& r) {
    fill(r.key);
    fill(r.type);
    fill(r.label);
    fill(r.default_);
    fill(r.min);
    fill(r.max);
    fill(r.options);
    fill(r.option_labels);
    fill(r.create_only);
    fill(r.show_when);
    fill(r.group);
    fill(r.secret);
    fill(r.options_from);
  }
  void fill(LicenceDocument& r) {
    fill(r.name);
    fill(r.url);
  }
  void fill(AcceptVia& r) {
    fill(r.file);
    fill(r.contents);
  }
  void fill(Licence& r) {
    fill(r.name);
    fill(r.url);
    fill(r.documents);
    fill(r.accept_via);
  }
  void fill(ClientStore& r) {
    fill(r.store);
    fill(r.app_id);
    fill(r.package_family_name);
    fill(r.application_id);
    fill(r.store_id);
    fill(r.join);
  }
  void fill(Client& r) {
    fill(r.join_url);
    fill(r.srv);
    fill(r.join_hint);
    fill(r.join_args);
    fill(r.stores);
  }
  void fill(Ready& r) {
    fill(r.marker);
    fill(r.timeout_ms);
  }
  void fill(Rcon& r) {
    fill(r.protocol);
    fill(r.port);
    fill(r.secret);
  }
  void fill(Console& r) {
    fill(r.via);
    fill(r.rcon);
  }
  void fill(Stop& r) {
    fill(r.via);
    fill(r.command);
    fill(r.grace_ms);
  }
  void fill(Port& r) {
    fill(r.name);
    fill(r.proto);
    fill(r.port);
    fill(r.expose);
    fill(r.service);
  }
  void fill(ConfigFile& r) {
    fill(r.file);
    fill(r.format);
    fill(r.keys);
  }
  void fill(Mount& r) {
    fill(r.runtime);
    fill(r.server);
  }
  void fill(Saves& r) {
    fill(r.paths);
    fill(r.excludes);
    fill(r.mounts);
  }
  void fill(Presence& r) {
    fill(r.join);
    fill(r.leave);
  }
  void fill(Observe& r) {
    fill(r.players);
    fill(r.players_command);
    fill(r.presence);
    fill(r.ping);
  }
  void fill(Catalog& r) {
    fill(r.blurb);
    fill(r.accent);
    fill(r.art);
    fill(r.listed);
  }
  void fill(JavaRequirement& r) { fill(r.major); }
  void fill(Requires& r) {
    fill(r.ram_mb);
    fill(r.disk_mb);
    fill(r.cpu_cores);
    fill(r.java);
  }
  void fill(GameDescriptor& r) {
    fill(r.schema);
    fill(r.id);
    fill(r.name);
    fill(r.hosts);
    fill(r.catalog);
    fill(r.licence);
    fill(r.client);
    fill(r.settings);
    fill(r.requires_);
    fill(r.platforms);
    fill(r.ready);
    fill(r.console);
    fill(r.stop);
    fill(r.ports);
    fill(r.config);
    fill(r.saves);
    fill(r.observe);
    fill(r.mods);
    fill(r.extension);
    fill(r.limits);
  }

 private:
  bool coin() { return below(2) == 0; }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  template <class E>
  E pick(std::size_t count) {
    return static_cast<E>(below(count));
  }

  template <class T>
  T edge_or_any() {
    using limits = std::numeric_limits<T>;
    switch (below(5)) {
      case 0: return limits::min();
      case 1: return limits::max();
      case 2: return T{0};
      default: return std::uniform_int_distribution<T>(limits::min(), limits::max())(rng_);
    }
  }

  json::Value random_value(int depth) {
    switch (below(depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return edge_or_any<std::uint64_t>();
      case 3: return std::min<std::int64_t>(edge_or_any<std::int64_t>(), -1);
      case 4: {
        static const double floats[] = {0.0, -0.0, 1.5, 100.0, 0.1, 1e300, -2.5e-308, 5e-324, 1e16, 123456.789};
        return floats[below(std::size(floats))];
      }
      case 5: {
        std::string s;
        fill(s);
        return s;
      }
      case 6: {
        json::Value items = json::Value::array();
        for (std::size_t n = below(4); n > 0; --n) items.push_back(random_value(depth - 1));
        return items;
      }
      default: {
        json::Value members = json::Value::object();
        for (std::size_t n = below(4); n > 0; --n) {
          std::string key;
          fill(key);
          members[key] = random_value(depth - 1);
        }
        return members;
      }
    }
  }

  std::mt19937_64 rng_;
};

template <class T>
class RoundTrip : public ::testing::Test {};

using Records =
    ::testing::Types<GameDescriptor, Mods, Extension, Platform, Runtime, Tool, SignIn, Launch, Bootstrap, Setting,
                     Licence, LicenceDocument, AcceptVia, Client, ClientStore, Ready, Console, Rcon, Stop, Port,
                     ConfigFile, Saves, Mount, Observe, Presence, Catalog, Requires, JavaRequirement>;
TYPED_TEST_SUITE(RoundTrip, Records);

TYPED_TEST(RoundTrip, ObjectAndArrayFormsReadBackEqual) {
  Filler filler(0x5eed0000u + sizeof(TypeParam));
  for (int i = 0; i < 150; ++i) {
    TypeParam record{};
    filler.fill(record);

    json::Node object_form = json::to_node_typed(record);
    ASSERT_EQ(object_form.kind, json::Node::Kind::object);
    // Every member is written, in declared order, so the values in order are the array form.
    json::Node array_form;
    array_form.kind = json::Node::Kind::array;
    for (auto& member : object_form.members) array_form.items.push_back(member.second);

    for (const json::Node* form : {&object_form, &array_form}) {
      std::string text = json::write_compact(*form);
      auto read = testing::read_as<TypeParam>(text);
      ASSERT_TRUE(read.has_value()) << read.error().message << "\n" << text;
      ASSERT_TRUE(*read == record) << text << "\n" << testing::compact(*read);
    }
  }
}

}  // namespace
}  // namespace vantrel::core::descriptor
