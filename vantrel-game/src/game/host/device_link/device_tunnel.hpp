// The device's own tunnel program: started as an owned process tree with its
// output watched for the last lines worth showing, and taken down with the rest
// of the link.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "game/host/device_link/device_link_record.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

// Starts "wireproxyPath -c confPath" under a fresh ownership name, with a
// watcher thread per output stream; a program still in the slot is killed
// first. Error: "The device's tunnel could not start: …".
[[nodiscard]] std::expected<void, std::string> start_device_tunnel(DeviceLink &link);

// Reads the stream to its end, keeping the last lines that are not routine.
void watch_device_tunnel(supervisor::unique_fd stream, std::shared_ptr<TunnelOutput> output);

// Kills the tunnel's tree and waits for it, stops the device WebSocket server
// and deletes the tunnel configuration file.
void drop_device_link(DeviceLink link);

}  // namespace vantrel::game::host
