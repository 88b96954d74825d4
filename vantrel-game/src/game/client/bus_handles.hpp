// Owning handles for libsystemd's message bus objects, each given back to the library
// when the handle goes.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace vantrel::game::client {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusHandle = std::unique_ptr<sd_bus, BusUnref>;
using SlotHandle = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessageHandle = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace vantrel::game::client
