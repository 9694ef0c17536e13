#pragma once
// The command table: every command by name, in matching order, with where it
// runs and its body. Only the dispatcher reads it.
#include <span>
#include <string_view>

#include "editor/commands/command.hpp"

namespace tavik::commands {

enum class Runs { Ui, Task };
using Handler = Reply (*)(Args&);

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

std::span<const Command> command_table();

}  // namespace tavik::commands
