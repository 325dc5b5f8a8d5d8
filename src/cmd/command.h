#pragma once

// A small command tree: commands with subcommands, typed long flags, generated help and usage,
// a help command and shell completion. Parsing and messages follow the conventions of the
// common Go command-line tools, so the program reads like its peers:
//   --name=value, --name value, bare booleans, "--" ends the flags, -h/--help everywhere,
//   "Error: <text>" then the failing command's usage on standard error.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zrv::cmd {

struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  std::string typeName;     // shown after the name in help; empty for booleans
  std::string defaultText;  // shown as "(default ...)" unless defaultShown is false
  bool defaultShown = false;
  bool isBool = false;  // given bare, it means true
  bool completesFiles = false;
  // Its values may hold secrets (headers with credentials): a failure names the flag and never
  // shows the value.
  bool hidesValue = false;
  // Parses and stores a value; the error is the cause text of "invalid argument ...".
  std::function<std::expected<void, std::string>(std::string_view)> set;
};

// What a run writes: help and completion scripts to out, diagnostics to err.
struct Output {
  std::string out;
  std::string err;
};

class Command;
// A command's action: the command, its positional words and where to write.
using Action = std::function<std::expected<void, util::Error>(
    Command&, const std::vector<std::string>&, Output&)>;

class Command {
 public:
  Command(std::string use, std::string shortText, std::string longText = {})
      : use_(std::move(use)),
        short_(std::move(shortText)),
        long_(std::move(longText)),
        name_(use_.substr(0, use_.find(' '))) {}

  Command& AddCommand(std::unique_ptr<Command> child);
  void SetAction(Action action) { action_ = std::move(action); }
  // Positional words make the command fail as unknown subcommands.
  void SetNoArgs() { noArgs_ = true; }
  // Words that shell completion offers as the command's arguments.
  void SetArgCompletions(std::vector<std::string> words) { argWords_ = std::move(words); }

  void AddFlag(Flag flag) { flags_.push_back(std::move(flag)); }
  void AddString(std::string* target, std::string name, std::string def, std::string usage);
  void AddBool(bool* target, std::string name, bool def, std::string usage);
  // Base prefixes accepted; values outside [min, max] fail as out of range.
  void AddInt64(int64_t* target, std::string name, int64_t def, std::string usage,
                int64_t min = INT64_MIN, int64_t max = INT64_MAX);
  // Repeatable key=value pairs; a key given again keeps its last value.
  void AddStringToString(std::map<std::string, std::string>* target, std::string name,
                         std::string usage);
  Flag* FindFlag(std::string_view name);
  Flag* FindShorthand(char c);

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  const std::vector<std::string>& ArgCompletions() const { return argWords_; }
  // Flags sorted by name, the help flag included.
  std::vector<const Flag*> SortedFlags() const;
  Command& Root();

  // "<long or short text>\n\n" then the usage.
  std::string HelpText() const;
  std::string UsageText() const;

  // Adds the help command, the completion command and every command's -h/--help; then runs the
  // tree against args (not counting the program name) and returns the exit status.
  int Execute(std::vector<std::string> args, Output& out);

 private:
  struct Found {
    Command* cmd;
    std::vector<std::string> args;
    std::string error;
  };
  void Prepare();
  void AddHelpCommand();
  Found Find(std::vector<std::string> args);
  std::string Suggestions(std::string_view typed) const;
  // The positional words, or the flag error.
  std::expected<std::vector<std::string>, std::string> ParseFlags(std::vector<std::string> args);
  bool HasSubcommands() const { return !children_.empty(); }
  bool Runnable() const { return static_cast<bool>(action_); }
  std::string UseLine() const;

  std::string use_, short_, long_, name_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  std::vector<std::string> argWords_;
  Action action_;
  bool noArgs_ = false;
  bool help_ = false;
  bool prepared_ = false;
};

}  // namespace zrv::cmd
