/*
 * Runs a tree of commands against a list of words and renders its help. Execute first completes
 * the tree with Prepare, then Find walks down it by removing the words that name subcommands, and
 * ParseFlags reads what is left against the flags of the command found. Flag values go straight
 * into the caller's variables through the setter each flag carries, so those variables must
 * outlive the run. After that either the help text is written or the command's action runs. Text
 * is gathered in an Output rather than printed.
 */
#include "cmd/command.h"

#include <algorithm>
#include <cctype>

#include "cmd/completion.h"
#include "cmd/value_text.h"

namespace zrv::cmd {
namespace {

// The cast matters: isspace is undefined for a negative char, which a byte of UTF-8 text can be.
std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Widths count bytes. Text already at or past the width comes back whole, never cut.
std::string PadRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Levenshtein distance ignoring ASCII case, kept in a single row instead of a full table. After
// pass i, row[j] is the cost of turning the first i characters of a into the first j of b. "srve"
// against "serve" gives 1, for the one missing letter.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag carries the previous pass's value for j - 1, which the inner loop has already
    // overwritten in row.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                            std::tolower(static_cast<unsigned char>(b[j - 1]))
                        ? 0
                        : 1;
      // The cheapest of dropping a character of a, adding one of b, or pairing the two, which
      // costs nothing when they match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ["a" "b"] written as [`a` `b`], each word back-quoted when it can be.
std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const auto& w = words[i];
    // Back quotes have no escapes, so a word holding a back quote or a control character other
    // than tab goes through Quote instead.
    bool plain = std::none_of(w.begin(), w.end(), [](unsigned char c) {
      return c == '`' || c == 0x7F || (c < ' ' && c != '\t');
    });
    out += plain ? "`" + w + "`" : Quote(w);
  }
  return out + "]";
}

}  // namespace

// Takes ownership of the child. The returned reference stays good after the move and the sort,
// since only the pointers change place and the command itself does not.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  Command& added = *child;
  child->parent_ = this;
  children_.push_back(std::move(child));
  std::sort(children_.begin(), children_.end(),
            [](const auto& a, const auto& b) { return a->name_ < b->name_; });
  return added;
}

// The default is stored at once, so the target holds it even if the flag is never typed. The
// setter keeps the raw pointer.
void Command::AddString(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  Flag f{.name = std::move(name), .usage = std::move(usage), .typeName = "string"};
  f.defaultShown = !def.empty();
  f.defaultText = Quote(def);
  f.set = [target](std::string_view v) -> std::expected<void, std::string> {
    *target = v;
    return {};
  };
  AddFlag(std::move(f));
}

void Command::AddBool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Flag f{.name = std::move(name), .usage = std::move(usage), .isBool = true};
  // Help mentions a boolean's default only when it is true.
  f.defaultShown = def;
  f.defaultText = def ? "true" : "false";
  f.set = [target](std::string_view v) -> std::expected<void, std::string> {
    auto b = ParseBool(v);
    if (!b) return std::unexpected(std::move(b.error()));
    *target = *b;
    return {};
  };
  AddFlag(std::move(f));
}

void Command::AddInt64(int64_t* target, std::string name, int64_t def, std::string usage,
                       int64_t min, int64_t max) {
  *target = def;
  Flag f{.name = std::move(name), .usage = std::move(usage), .typeName = "int"};
  f.defaultShown = def != 0;
  f.defaultText = std::to_string(def);
  f.set = [target, min, max](std::string_view v) -> std::expected<void, std::string> {
    auto n = ParseInt(v);
    if (!n) return std::unexpected(std::move(n.error()));
    // Both bounds are themselves accepted. A failure returns before the store, so the target keeps
    // its earlier value. The default is not checked against the range.
    if (*n < min || *n > max) return std::unexpected(OutOfRange(v));
    *target = *n;
    return {};
  };
  AddFlag(std::move(f));
}

void Command::AddStringToString(std::map<std::string, std::string>* target, std::string name,
                                std::string usage) {
  target->clear();
  Flag f{.name = std::move(name), .usage = std::move(usage), .typeName = "stringToString"};
  f.defaultShown = true;
  f.defaultText = "[]";
  f.hidesValue = true;
  f.set = [target](std::string_view v) -> std::expected<void, std::string> {
    // A header written as "Name: value" is named by the text before its colon or space; the rest
    // may be a credential, and is never shown.
    auto malformed = [](std::string_view what) {
      // "X-Id: 5" is reported as header "X-Id". Text with no colon, space or tab, such as "abc",
      // gets the message without a name, since all of it might be the secret.
      const size_t end = what.find_first_of(": \t");
      std::string_view name = what.substr(0, end);
      while (!name.empty() && name.front() == '"') name.remove_prefix(1);
      if (end == std::string_view::npos || name.empty()) {
        return std::unexpected(std::string("header must be formatted as key=value"));
      }
      return std::unexpected("header " + Quote(name) + " must be formatted as key=value");
    };
    std::vector<std::string> pairs;
    // The number of equals signs decides how the value is read. With exactly one it is a single
    // pair, so commas belong to the value: "Accept=text/html,text/plain" stays whole. With two or
    // more it is read as a CSV record, so "a=1,b=2" becomes two pairs.
    switch (std::count(v.begin(), v.end(), '=')) {
      case 0:
        return malformed(v);
      case 1: {
        // Double quotes around the whole pair are stripped: "a=b" typed with its quotes is stored
        // as key a, value b.
        size_t b = v.find_first_not_of('"'), e = v.find_last_not_of('"');
        pairs.emplace_back(b == std::string_view::npos ? std::string_view()
                                                       : v.substr(b, e - b + 1));
        break;
      }
      default: {
        auto record = ReadCsvRecord(v);
        if (!record) return std::unexpected(std::move(record.error()));
        pairs = std::move(*record);
      }
    }
    // All pairs are checked before any is stored, so a failing value adds nothing.
    std::vector<std::pair<std::string, std::string>> parsed;
    for (const auto& p : pairs) {
      // Only the first equals sign splits, so "a=b==" has the key a and the value "b==".
      size_t eq = p.find('=');
      if (eq == std::string::npos) return malformed(p);
      parsed.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    for (auto& [k, val] : parsed) (*target)[std::move(k)] = std::move(val);
    return {};
  };
  AddFlag(std::move(f));
}

// The pointer leads into flags_ and is good only until another flag is added, which may move the
// vector's storage. Null when no flag has the name.
Flag* Command::FindFlag(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(char c) {
  for (auto& f : flags_) {
    // A shorthand of 0 means the flag has none, so it is ruled out before the comparison.
    if (f.shorthand && f.shorthand == c) return &f;
  }
  return nullptr;
}

// Names from the root down, as in "zrv-mcp serve".
std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + name_ : name_;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// Sorts pointers, leaving flags_ in the order the flags were added. They stop being valid when a
// flag is added.
std::vector<const Flag*> Command::SortedFlags() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return sorted;
}

// The suffix is left out when the use text already places "[flags]" itself. The serve command
// reads "zrv-mcp serve [flags]".
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  if (!flags_.empty() && use_.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// A command with neither an action nor subcommands shows its description alone.
std::string Command::HelpText() const {
  std::string text = TrimRight(long_.empty() ? short_ : long_);
  if (!text.empty()) text += "\n\n";
  if (Runnable() || HasSubcommands()) text += UsageText();
  return text;
}

std::string Command::UsageText() const {
  std::string text = "Usage:";
  if (Runnable()) text += "\n  " + UseLine();
  if (HasSubcommands()) {
    text += "\n  " + CommandPath() + " [command]";
    text += "\n\nAvailable Commands:";
    // The name column is at least 11 wide and grows with the longest name.
    size_t pad = 11;
    for (const auto& c : children_) pad = std::max(pad, c->name_.size());
    for (const auto& c : children_) text += "\n  " + PadRight(c->name_, pad) + " " + c->short_;
  }
  if (!flags_.empty()) {
    // Names in one column, help texts aligned two spaces after the longest.
    std::vector<std::pair<std::string, std::string>> rows;
    size_t width = 0;
    for (const Flag* f : SortedFlags()) {
      // Both forms put six characters before the long name's dashes, so "--help" lines up whether
      // or not a shorthand precedes it.
      std::string name = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name
                                      : "      --" + f->name;
      if (!f->typeName.empty()) name += " " + f->typeName;
      std::string usage = f->usage;
      if (f->defaultShown) usage += " (default " + f->defaultText + ")";
      width = std::max(width, name.size());
      rows.emplace_back(std::move(name), std::move(usage));
    }
    std::string lines;
    // Help starts three columns past the widest name: if "  -h, --help" is the longest at 12
    // characters, each help text starts after 15.
    for (auto& [name, usage] : rows) lines += PadRight(name, width) + "   " + usage + "\n";
    // The last row's newline is trimmed so that the blank line before the closing hint is not
    // doubled.
    text += "\n\nFlags:\n" + TrimRight(std::move(lines));
  }
  if (HasSubcommands()) {
    text +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

// Completes the tree once; without the guard a second Execute would add the built-in commands and
// help flags again. The root's extra commands are added before the loop at the end, so they get a
// help flag too.
void Command::Prepare() {
  if (prepared_) return;
  prepared_ = true;
  if (!parent_) {
    AddCompletionCommand(*this);
    AddHelpCommand();
  }
  Flag help{.name = "help", .shorthand = 'h', .usage = "help for " + name_, .isBool = true};
  help.defaultText = "false";
  // The setter holds this, so a command must stay at its address once prepared.
  help.set = [this](std::string_view v) -> std::expected<void, std::string> {
    auto b = ParseBool(v);
    if (!b) return std::unexpected(std::move(b.error()));
    help_ = *b;
    return {};
  };
  flags_.push_back(std::move(help));
  for (auto& c : children_) c->Prepare();
}

// A child is offered when it is within two edits of the typed word or begins with it, ignoring
// case. "srve" finds "serve" by distance 1; "s" is four edits away and finds it as a prefix. With
// no match the result is empty and the error gets no extra text.
std::string Command::Suggestions(std::string_view typed) const {
  std::string found;
  for (const auto& c : children_) {
    if (c->name_ == "help") continue;
    if (EditDistance(typed, c->name_) <= 2 || Lower(c->name_).starts_with(Lower(typed))) {
      found += "\t" + c->name_ + "\n";
    }
  }
  return found.empty() ? found : "\n\nDid you mean this?\n" + found;
}

// Goes down one level for each word that names a child and returns the deepest command with the
// remaining words. With "--base-url x serve" the root does not know the flag, so x is passed over
// as its value, serve is matched, and "--base-url x" is left for serve to parse. An error is set
// only for an unknown word at the starting command.
Command::Found Command::Find(std::vector<std::string> args) {
  // The index of the first word that is not a flag or a flag's value. A flag this command does
  // not know is taken to have a value, as is any flag that is not a boolean.
  auto firstWord = [](Command& c, const std::vector<std::string>& a) -> size_t {
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string& s = a[i];
      // Words after "--" never name a subcommand.
      if (s == "--") break;
      bool takesValue = false;
      if (s.starts_with("--") && s.find('=') == std::string::npos) {
        Flag* f = c.FindFlag(std::string_view(s).substr(2));
        takesValue = !f || !f->isBool;
      } else if (s.size() == 2 && s[0] == '-' && s[1] != '=') {
        Flag* f = c.FindShorthand(s[1]);
        takesValue = !f || !f->isBool;
      } else if (!s.empty() && s[0] != '-') {
        return i;
      }
      if (takesValue) ++i;
    }
    return a.size();
  };
  Command* c = this;
  for (;;) {
    size_t i = firstWord(*c, args);
    if (i == args.size()) break;
    auto it = std::find_if(c->children_.begin(), c->children_.end(),
                           [&](const auto& child) { return child->name_ == args[i]; });
    if (it == c->children_.end()) {
      // Only the root turns an unknown word into an error; below it the command's help shows.
      if (c == this && HasSubcommands()) {
        std::string error = "unknown command " + Quote(args[i]) + " for " + Quote(CommandPath()) +
                            Suggestions(args[i]);
        return {c, std::move(args), std::move(error)};
      }
      break;
    }
    // Only the command's name is removed; flags typed before it stay for the command that is
    // finally chosen. Each pass shortens args, so the loop ends.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    c = it->get();
  }
  return {c, std::move(args), {}};
}

// Flags and positional words may be mixed. Parsing stops at the first error, but values stored by
// earlier flags stay stored.
std::expected<std::vector<std::string>, std::string> Command::ParseFlags(
    std::vector<std::string> args) {
  std::vector<std::string> positional;
  auto set = [](Flag& f, std::string_view value) -> std::expected<void, std::string> {
    if (auto r = f.set(value); !r) {
      std::string name =
          f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
      if (f.hidesValue) {
        return std::unexpected("invalid argument for " + Quote(name) + " flag: " + r.error());
      }
      return std::unexpected("invalid argument " + Quote(value) + " for " + Quote(name) +
                             " flag: " + r.error());
    }
    return {};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" are positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    // The rest is taken as it stands, even words that begin with a dash.
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=')
        return std::unexpected("bad flag syntax: " + s);
      // Splits at the first equals sign, so a value may contain more of them.
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = FindFlag(name);
      if (!f) return std::unexpected("unknown flag: --" + std::string(name));
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (f->isBool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is the value even when it begins with a dash, so "--timeout -5" passes -5.
        value = args[++i];
      } else {
        return std::unexpected("flag needs an argument: " + s);
      }
      if (auto r = set(*f, value); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    // One or more shorthands: -h, -h=false, -hx.
    std::string_view shorts = std::string_view(s).substr(1);
    // Each pass takes one letter. A boolean uses up only its own letter, so "-hx" goes on to x;
    // any other flag takes the rest of the word as its value, or the next word if nothing is left.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = FindShorthand(c);
      if (!f) {
        return std::unexpected(
            "unknown shorthand flag: " + QuoteRune(static_cast<unsigned char>(c)) + " in " + s);
      }
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts = {};
      } else if (f->isBool) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return std::unexpected(
            "flag needs an argument: " + QuoteRune(static_cast<unsigned char>(c)) + " in " + s);
      }
      if (auto r = set(*f, value); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return positional;
}

// Returns 0 after help or a successful action and 1 after a failure. Flags are parsed before help
// is considered, so a bad flag fails even beside --help.
int Command::Execute(std::vector<std::string> args, Output& out) {
  Prepare();
  // Writes the text twice, first after "Error: " and again bare as the last line. An unknown
  // command gets a short hint between them, other failures the full usage.
  auto fail = [&](Command& c, const std::string& text, bool withUsage) {
    out.err += "Error: " + text + "\n";
    if (withUsage) {
      out.err += c.UsageText() + "\n";
    } else {
      out.err += "Run '" + c.CommandPath() + " --help' for usage.\n";
    }
    out.err += text + "\n";
    return 1;
  };
  Found found = Find(std::move(args));
  Command& c = *found.cmd;
  if (!found.error.empty()) return fail(c, found.error, false);
  auto positional = c.ParseFlags(std::move(found.args));
  if (!positional) return fail(c, positional.error(), true);
  // help_ was set by ParseFlags just above. A command without an action, such as the root run with
  // no words, shows its help and counts as success.
  if (c.help_ || !c.Runnable()) {
    out.out += c.HelpText();
    return 0;
  }
  if (c.noArgs_ && !positional->empty()) {
    return fail(c,
                "unknown command " + Quote(positional->front()) + " for " + Quote(c.CommandPath()),
                true);
  }
  if (auto r = c.action_(c, *positional, out); !r) return fail(c, r.error().text(), true);
  return 0;
}

void Command::AddHelpCommand() {
  auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                        "Help shows the help of any command.\nType " + name_ +
                                            " help [path to command] for the full details.");
  // Collected before help joins the tree, so help does not offer itself. completion is listed
  // because Prepare adds it first.
  std::vector<std::string> topics;
  for (const auto& c : children_) topics.push_back(c->Name());
  help->SetArgCompletions(std::move(topics));
  help->SetAction([this](Command&, const std::vector<std::string>& args,
                         Output& out) -> std::expected<void, util::Error> {
    // Searches from the root with a copy of the words, which leaves args whole for the message
    // below. No words at all finds the root, so a plain "help" shows the root's help.
    Found found = Find(args);
    if (!found.error.empty()) {
      out.err += "Unknown help topic " + QuoteList(args) + "\n" + UsageText();
    } else {
      out.out += found.cmd->HelpText();
    }
    return {};
  });
  AddCommand(std::move(help));
}

}  // namespace zrv::cmd
