#include "supervisor/process_engine/console/choice.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor {
namespace {

using core::descriptor::ConsoleVia;
using core::descriptor::GameDescriptor;
using core::descriptor::Rcon;
using core::descriptor::RconProtocol;

TEST(ConsoleChoice, ReadsTheDescriptorsConsole) {
  GameDescriptor descriptor;
  descriptor.console.via = ConsoleVia::stdin;
  EXPECT_TRUE(std::holds_alternative<ConsoleChoiceStdin>(rcon_console_settings(descriptor).value()));

  descriptor.console.via = ConsoleVia::none;
  descriptor.console.rcon = Rcon{RconProtocol::source, "rcon", "password"};
  EXPECT_TRUE(std::holds_alternative<ConsoleChoiceNone>(rcon_console_settings(descriptor).value()));

  descriptor.console.via = ConsoleVia::rcon;
  descriptor.console.rcon = Rcon{RconProtocol::minecraft, "query", "admin"};
  EXPECT_EQ(std::get<ConsoleChoiceRcon>(rcon_console_settings(descriptor).value()),
            (ConsoleChoiceRcon{"query", "admin", RconProtocol::minecraft}));
}

TEST(ConsoleChoice, RconWithoutItsBlockIsOurBug) {
  GameDescriptor descriptor;
  descriptor.console.via = ConsoleVia::rcon;
  descriptor.name = "Valley";
  EXPECT_EQ(rcon_console_settings(descriptor).error(),
            "Valley's descriptor says its console is RCON but does not say "
            "where. The file is part of the app, so "
            "this is a bug in Vantrel rather than something you can fix.");
  descriptor.name.clear();
  EXPECT_EQ(rcon_console_settings(descriptor).error(),
            "This game's descriptor says its console is RCON but does not say "
            "where. The file is part of the app, so "
            "this is a bug in Vantrel rather than something you can fix.");
}

}  // namespace
}  // namespace vantrel::supervisor
