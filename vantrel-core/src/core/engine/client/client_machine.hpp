// What the player's computer has of a game's store copies: installed Microsoft Store
// packages, running processes and the Steam client with its installed apps. The client
// plan reads only this snapshot, so the plan itself stays pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/client.hpp"

namespace vantrel::core::client {

struct InstalledApp {
  std::string id;
  std::string executable;  // relative to the package's install location

  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

struct InstalledPackage {
  std::string family_name;
  std::string install_location;
  std::string signature_kind;  // "Store" for packages from the Microsoft Store
  bool excluded = false;
  std::vector<std::string> app_ids;
  std::vector<InstalledApp> apps;

  friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

struct RunningProcess {
  std::string path;  // the executable's full path
  std::uint32_t pid = 0;

  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

struct SteamApp {
  std::string library;      // a Steam library folder
  std::string install_dir;  // the app's folder under <library>\steamapps\common
  std::uint32_t app_id = 0;

  friend bool operator==(const SteamApp&, const SteamApp&) = default;
};

struct SteamClient {
  std::string exe;  // the configured Steam client program
  std::vector<SteamApp> apps;

  friend bool operator==(const SteamClient&, const SteamClient&) = default;
};

struct ClientMachine {
  std::vector<InstalledPackage> packages;  // in the order the platform lists them
  std::vector<RunningProcess> processes;
  std::optional<SteamClient> steam;

  friend bool operator==(const ClientMachine&, const ClientMachine&) = default;
};

// The snapshot for these store entries. Steam and the Microsoft Store copies live on
// Windows only: on this platform the snapshot is empty.
[[nodiscard]] ClientMachine list_store_apps(const std::vector<descriptor::ClientStore>& stores);

}  // namespace vantrel::core::client
