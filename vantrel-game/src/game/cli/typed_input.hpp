// Lines typed into the terminal of a run in the foreground. The terminal shows the
// server's console but nothing reads it (console commands go through supervise or the
// host), so whatever a user types there waits in the terminal, and the shell would run it
// as commands once the run ends. The run throws it away when it ends instead.
#pragma once

namespace vantrel::game::cli {

// Discards what was typed into the terminal `fd` and not read yet, when `fd` is a terminal
// whose foreground this process is in; anything else (a pipe, a file, a run in the
// background of a shell) is left alone.
void discard_typed_input(int fd);

// Discards what was typed into standard input's terminal when it goes out of scope.
class TypedInputDiscard {
 public:
  TypedInputDiscard() = default;
  TypedInputDiscard(const TypedInputDiscard&) = delete;
  TypedInputDiscard& operator=(const TypedInputDiscard&) = delete;
  ~TypedInputDiscard();
};

}  // namespace vantrel::game::cli
