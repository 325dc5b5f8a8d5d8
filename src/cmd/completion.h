#pragma once

// Shell completion scripts generated from the command tree, and the "completion" command that
// prints them.

#include <string>

namespace zrv::cmd {

class Command;

std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);
std::string PowerShellCompletion(const Command& root);

// Adds "completion" with one subcommand per shell to the root.
void AddCompletionCommand(Command& root);

}  // namespace zrv::cmd
