#include "core/engine/client/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/engine/client/join.hpp"
#include "core/engine/client/store_paths.hpp"
#include "core/json/record.hpp"

namespace vantrel::core::client {

namespace {

const descriptor::ClientStore* first_usable_steam_entry(const descriptor::Client& client) {
  auto entry = std::find_if(client.stores.begin(), client.stores.end(), [](const descriptor::ClientStore& s) {
    return s.store == StoreKind::steam && s.app_id && *s.app_id != 0;
  });
  return entry == client.stores.end() ? nullptr : &*entry;
}

const descriptor::ClientStore* first_usable_xbox_entry(const descriptor::Client& client) {
  auto entry = std::find_if(client.stores.begin(), client.stores.end(), [](const descriptor::ClientStore& s) {
    return s.store == StoreKind::xbox && s.package_family_name && is_package_family_name(*s.package_family_name) &&
           s.application_id && is_application_id(*s.application_id);
  });
  return entry == client.stores.end() ? nullptr : &*entry;
}

std::optional<ClientLaunch> steam_launch(const descriptor::Client& client, const ClientMachine& machine,
                                         const std::optional<LinkRecord>& link) {
  const descriptor::ClientStore* entry = first_usable_steam_entry(client);
  if (entry == nullptr || !machine.steam) return std::nullopt;
  std::optional<std::string> program = is_windows_steam_path(machine.steam->exe);
  if (!program) return std::nullopt;
  const std::uint32_t app_id = *entry->app_id;
  auto app = std::find_if(machine.steam->apps.begin(), machine.steam->apps.end(),
                          [&](const SteamApp& a) { return a.app_id == app_id; });
  if (app == machine.steam->apps.end()) return std::nullopt;

  ClientLaunch launch{
      .store = StoreKind::steam,
      .program = std::move(program),
      .args = {"-silent", fmt::format("steam://rungameid/{}", app_id)},
      .install_dir = steam_install_dir(*app),
      .executable = std::nullopt,
      .join = JoinMethod::info,
      .join_refusal = std::nullopt,
  };
  if (entry->join == JoinMethod::url) {
    if (!client.join_url) {
      launch.join_refusal = std::string(kNoJoinOffered);
    } else if (!link) {
      launch.join_refusal = std::string(kNoPublicPort);
    } else if (auto url = build_join_link(*client.join_url, *link); !url) {
      launch.join_refusal = std::move(url.error());
    } else {
      launch.args = {"-silent", std::move(*url)};
      launch.join = JoinMethod::url;
    }
  } else if (entry->join == JoinMethod::args) {
    if (!client.join_args) {
      launch.join_refusal = std::string(kNoJoinOffered);
    } else if (!link) {
      launch.join_refusal = std::string(kNoPublicPort);
    } else if (auto args = build_join_args(*client.join_args, *link); !args) {
      launch.join_refusal = std::move(args.error());
    } else {
      launch.args = {"-silent", "-applaunch", std::to_string(app_id)};
      launch.args.insert(launch.args.end(), args->begin(), args->end());
      launch.join = JoinMethod::args;
    }
  }
  return launch;
}

std::optional<ClientLaunch> xbox_launch(const descriptor::Client& client, const ClientMachine& machine) {
  const descriptor::ClientStore* entry = first_usable_xbox_entry(client);
  if (entry == nullptr) return std::nullopt;
  const InstalledPackage* package =
      find_installed_package(machine, *entry->package_family_name, *entry->application_id);
  if (package == nullptr) return std::nullopt;
  return ClientLaunch{
      .store = StoreKind::xbox,
      .program = std::nullopt,
      .args = {*apps_folder_target(*entry->package_family_name, *entry->application_id)},
      .install_dir = package->install_location,
      .executable = installed_executable_path(*package, *entry->application_id),
      .join = JoinMethod::info,
      .join_refusal = std::nullopt,
  };
}

std::string_view join_method_name(JoinMethod join) {
  switch (join) {
    case JoinMethod::url: return "url";
    case JoinMethod::args: return "args";
    case JoinMethod::info: break;
  }
  return "info";
}

// Small builders for an object whose members keep the order they are added in.
json::Node object_node() {
  json::Node node;
  node.kind = json::Node::Kind::object;
  return node;
}

template <class T>
void add_member(json::Node& object, std::string key, const T& value) {
  object.members.push_back({std::move(key), json::Node{}});
  json::write_value(object.members.back().second, value);
}

void add_node(json::Node& object, std::string key, json::Node value) {
  object.members.push_back({std::move(key), std::move(value)});
}

void add_launch_members(json::Node& object, const ClientLaunch& launch) {
  add_member(object, "store", std::string(store_kind_name(launch.store)));
  json::Node program = object_node();
  if (launch.program) {
    add_member(program, "kind", std::string("steam"));
    add_member(program, "exe", *launch.program);
  } else {
    add_member(program, "kind", std::string("explorer"));
  }
  add_node(object, "program", std::move(program));
  add_member(object, "args", launch.args);
  add_member(object, "installDir", launch.install_dir);
  if (launch.executable) add_member(object, "executable", *launch.executable);
  add_member(object, "join", std::string(join_method_name(launch.join)));
  if (launch.join_refusal) add_member(object, "joinRefusal", *launch.join_refusal);
}

}  // namespace

bool has_usable_store(const descriptor::Client& client, StoreKind store) {
  switch (store) {
    case StoreKind::steam: return first_usable_steam_entry(client) != nullptr;
    case StoreKind::xbox: return first_usable_xbox_entry(client) != nullptr;
    case StoreKind::other: break;
  }
  return false;
}

std::optional<ClientLaunch> launch_by_store(const descriptor::Client& client, const ClientMachine& machine,
                                            const std::optional<LinkRecord>& link, StoreKind store) {
  switch (store) {
    case StoreKind::steam: return steam_launch(client, machine, link);
    case StoreKind::xbox: return xbox_launch(client, machine);
    case StoreKind::other: break;
  }
  return std::nullopt;
}

std::optional<StorePage> store_page_url(const descriptor::Client& client, StoreKind store) {
  if (store == StoreKind::steam) {
    const descriptor::ClientStore* entry = first_usable_steam_entry(client);
    if (entry == nullptr) return std::nullopt;
    return StorePage{.store = StoreKind::steam,
                     .url = fmt::format("https://store.steampowered.com/app/{}/", *entry->app_id)};
  }
  if (store == StoreKind::xbox) {
    const descriptor::ClientStore* entry = first_usable_xbox_entry(client);
    if (entry == nullptr || !entry->store_id || !is_store_product_id(*entry->store_id)) return std::nullopt;
    return StorePage{.store = StoreKind::xbox, .url = "https://apps.microsoft.com/detail/" + *entry->store_id};
  }
  return std::nullopt;
}

ClientPlan plan_client_launch(const descriptor::Client& client, const ClientMachine& machine,
                              const std::optional<LinkRecord>& link) {
  std::vector<StoreKind> stores;
  for (StoreKind kind : {StoreKind::steam, StoreKind::xbox}) {
    if (has_usable_store(client, kind)) stores.push_back(kind);
  }
  if (stores.empty()) return client_plan::NoStores{};

  std::vector<ClientLaunch> candidates;
  for (StoreKind kind : {StoreKind::steam, StoreKind::xbox}) {
    if (auto launch = launch_by_store(client, machine, link, kind)) candidates.push_back(std::move(*launch));
  }
  for (const ClientLaunch& candidate : candidates) {
    for (const RunningProcess& process : machine.processes) {
      if (path_inside_folder(process.path, candidate.install_dir)) {
        return client_plan::AlreadyRunning{
            .store = candidate.store, .pid = process.pid, .install_dir = candidate.install_dir};
      }
    }
  }
  if (!candidates.empty()) return client_plan::Launch{std::move(candidates.front())};

  client_plan::NotInstalled not_installed{.stores = std::move(stores), .pages = {}};
  for (StoreKind kind : {StoreKind::steam, StoreKind::xbox}) {
    if (auto page = store_page_url(client, kind)) not_installed.pages.push_back(std::move(*page));
  }
  return not_installed;
}

std::string_view store_kind_name(StoreKind store) {
  switch (store) {
    case StoreKind::steam: return "steam";
    case StoreKind::xbox: return "xbox";
    case StoreKind::other: break;
  }
  return "unknown";
}

json::Node client_launch_node(const ClientLaunch& launch) {
  json::Node object = object_node();
  add_launch_members(object, launch);
  return object;
}

json::Node client_plan_node(const ClientPlan& plan) {
  json::Node object = object_node();
  if (const auto* launch = std::get_if<client_plan::Launch>(&plan)) {
    add_member(object, "outcome", std::string("launch"));
    add_launch_members(object, launch->launch);
  } else if (const auto* running = std::get_if<client_plan::AlreadyRunning>(&plan)) {
    add_member(object, "outcome", std::string("already-running"));
    add_member(object, "store", std::string(store_kind_name(running->store)));
    add_member(object, "pid", running->pid);
    add_member(object, "installDir", running->install_dir);
  } else if (const auto* missing = std::get_if<client_plan::NotInstalled>(&plan)) {
    add_member(object, "outcome", std::string("not-installed"));
    std::vector<std::string> stores;
    for (StoreKind store : missing->stores) stores.emplace_back(store_kind_name(store));
    add_member(object, "stores", stores);
    json::Node pages;
    pages.kind = json::Node::Kind::array;
    for (const StorePage& page : missing->pages) {
      json::Node entry = object_node();
      add_member(entry, "store", std::string(store_kind_name(page.store)));
      add_member(entry, "url", page.url);
      pages.items.push_back(std::move(entry));
    }
    add_node(object, "pages", std::move(pages));
  } else {
    add_member(object, "outcome", std::string("no-stores"));
  }
  return object;
}

}  // namespace vantrel::core::client
