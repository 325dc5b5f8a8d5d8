/*
 * Turns the command tree into completion scripts for bash, zsh, fish and PowerShell, and adds the
 * commands that print them. The generators write subcommand names, argument words and flags into
 * the script itself, so the shell needn't run the program to complete a word. The bash, fish and
 * PowerShell scripts rebuild the command path from the typed words, stepping over the values of
 * flags that aren't boolean, and look the path up. The zsh script has one function per command
 * instead, each parent calling its child's.
 */
#include "cmd/completion.h"

#include <algorithm>

#include "cmd/command.h"

namespace zrv::cmd {
namespace {

// Every command of the tree, parents before children.
void Walk(const Command& c, std::vector<const Command*>& out) {
  out.push_back(&c);
  for (const auto& child : c.Children()) Walk(*child, out);
}

std::vector<const Command*> AllCommands(const Command& root) {
  std::vector<const Command*> all;
  Walk(root, all);
  return all;
}

// Single-quoted for bash, zsh and fish ('it'\''s'), or for PowerShell ('it''s').
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes in bash or zsh, so a quote has to end the string,
  // stand escaped outside it and open a new one.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}
std::string PsQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    // The test is on the text so far, not the position, so leading empty words add no separator:
    // {"", "a"} gives "a".
    if (!out.empty()) out.append(sep);
    out += w;
  }
  return out;
}

std::vector<std::string> SubcommandNames(const Command& c) {
  std::vector<std::string> names;
  for (const auto& child : c.Children()) names.push_back(child->Name());
  return names;
}

// The spellings of every flag: --name, then -x for a shorthand.
std::vector<std::string> FlagWords(const Command& c, bool onlyBool = false) {
  std::vector<std::string> words;
  for (const Flag* f : c.SortedFlags()) {
    // The fish and PowerShell scripts use the boolean list to tell which flags leave the next word
    // alone; another flag takes it as its value.
    if (onlyBool && !f->isBool) continue;
    words.push_back("--" + f->name);
    if (f->shorthand) words.push_back(std::string("-") + f->shorthand);
  }
  return words;
}

// A shell function name for a command: "_zrv-mcp_completion_bash".
std::string FunctionName(const Command& c) {
  std::string path = c.CommandPath();
  std::replace(path.begin(), path.end(), ' ', '_');
  return "_" + path;
}

std::string LoadLine(const Command& root, std::string_view shell) {
  const std::string& name = root.Name();
  if (shell == "bash") return "source <(" + name + " completion bash)";
  // compinit has to run first, because the sourced script ends by calling compdef, which compinit
  // defines.
  if (shell == "zsh") {
    return "autoload -U compinit && compinit; source <(" + name + " completion zsh)";
  }
  if (shell == "fish") return name + " completion fish | source";
  // Any other shell name ends up here. Out-String joins the output into one string, so
  // Invoke-Expression gets the whole script at once.
  return name + " completion powershell | Out-String | Invoke-Expression";
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::string& name = root.Name();
  std::string fn = name;
  std::replace(fn.begin(), fn.end(), '-', '_');
  fn = "__" + fn;
  auto all = AllCommands(root);

  // Each string collects case arms keyed by command path. A path without an arm prints nothing,
  // which the completer reads as no words, so empty lists can be left out.
  std::string commands, args, flags, kinds;
  for (const Command* c : all) {
    std::string path = ShQuote(c->CommandPath());
    if (!c->Children().empty()) {
      commands += "        " + path + ") echo " + ShQuote(Join(SubcommandNames(*c), " ")) + " ;;\n";
    }
    if (!c->ArgCompletions().empty()) {
      args += "        " + path + ") echo " + ShQuote(Join(c->ArgCompletions(), " ")) + " ;;\n";
    }
    flags += "        " + path + ") echo " + ShQuote(Join(FlagWords(*c), " ")) + " ;;\n";
    for (const Flag* f : c->SortedFlags()) {
      // The completer steps over the next word unless the kind is bool, so an unknown flag, which
      // prints nothing, is also taken to have a value.
      std::string kind = f->isBool ? "bool" : f->completesFiles ? "file" : "value";
      // Path and flag are matched as one string, such as 'zrv-mcp serve --timeout', so the same
      // flag name can differ in kind between commands. The | stays outside the quotes to act as an
      // alternative.
      std::string pattern = ShQuote(c->CommandPath() + " --" + f->name);
      if (f->shorthand) pattern += "|" + ShQuote(c->CommandPath() + " -" + f->shorthand);
      kinds += "        " + pattern + ") echo " + kind + " ;;\n";
    }
  }

  // For "zrv-mcp serve --tls-ca-cert=/e" bash passes the words zrv-mcp, serve, --tls-ca-cert, =
  // and /e, with COMP_CWORD 4. The word before the cursor is "=", so flag is word 2 and end is 2;
  // the loop sees only serve, path becomes "zrv-mcp serve", the kind is file and /e completes as a
  // file name. Where "=" doesn't break words, prefix puts "--tls-ca-cert=" back on each match,
  // since the match then replaces the whole word.
  return "# bash completion for " + name +
         "\n# Load it in the current shell with: " + LoadLine(root, "bash") + "\n\n" + fn +
         "_commands() {\n    case \"$1\" in\n" + commands + "    esac\n}\n\n" + fn +
         "_args() {\n    case \"$1\" in\n" + args + "    esac\n}\n\n" + fn +
         "_flags() {\n    case \"$1\" in\n" + flags + "    esac\n}\n\n" +
         "# \"bool\", \"file\" or \"value\" for a flag of the command path; nothing for an unknown "
         "flag.\n" +
         fn + "_flag_kind() {\n    case \"$1 $2\" in\n" + kinds + "    esac\n}\n\n" + fn +
         R"~(_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}" path=)~" +
         ShQuote(name) + R"~( flag="" prefix="" word words
    local -i i end=COMP_CWORD skip=0
    # Bash breaks words at "=", so "--flag=value" may arrive as "--flag" "=" "value".
    if [[ $cur == "=" ]]; then
        flag="${COMP_WORDS[COMP_CWORD-1]}" cur="" end=COMP_CWORD-1
    elif ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD-1]} == "=" ]]; then
        flag="${COMP_WORDS[COMP_CWORD-2]}" end=COMP_CWORD-2
    elif [[ $cur == --*=* ]]; then
        flag="${cur%%=*}" prefix="${cur%%=*}=" cur="${cur#*=}"
    fi
    # Follow the subcommands typed so far, stepping over flags and their values.
    for ((i = 1; i < end; i++)); do
        word="${COMP_WORDS[i]}"
        if ((skip)); then
            skip=0
            continue
        fi
        case "$word" in
            "=") skip=1 ;;
            -*=*) ;;
            -*)
                if [[ $()~" +
         fn + R"~(_flag_kind "$path" "$word") != bool && ${COMP_WORDS[i+1]} != "=" ]]; then
                    skip=1
                fi
                ;;
            *)
                if [[ " $()~" +
         fn + R"~(_commands "$path") " == *" $word "* ]]; then
                    path="$path $word"
                fi
                ;;
        esac
    done
    if [[ -z $flag ]] && ((skip)) && ((end > 1)); then
        flag="${COMP_WORDS[end-1]}"
    fi
    COMPREPLY=()
    if [[ -n $flag ]]; then
        case "$()~" +
         fn + R"~(_flag_kind "$path" "$flag")" in
            file)
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                ;;
            bool) mapfile -t COMPREPLY < <(compgen -W "true false" -- "$cur") ;;
        esac
    else
        if [[ $cur == -* ]]; then
            words="$()~" +
         fn + R"~(_flags "$path")"
        else
            words="$()~" +
         fn + R"~(_commands "$path") $()~" + fn + R"~(_args "$path")"
            [[ -n ${words// /} ]] || words="$()~" +
         fn + R"~(_flags "$path")"
        fi
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    fi
    if [[ -n $prefix ]]; then
        COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
    fi
    return 0
}

complete -F )~" +
         fn + "_complete " + name + "\n";
}

// A parent's function completes the subcommand name, then calls the child's function for the words
// after it, so the script needs no path lookup.
std::string ZshCompletion(const Command& root) {
  const std::string& name = root.Name();
  // Brackets and backslashes would end or escape an option's description.
  auto describe = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '[' || c == ']' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string out = "#compdef " + name + "\n# zsh completion for " + name +
                    "\n# Load it in the current shell with: " + LoadLine(root, "zsh") + "\n";
  for (const Command* c : AllCommands(root)) {
    out += "\n" + FunctionName(*c) + "() {\n";
    std::vector<std::string> specs;
    for (const Flag* f : c->SortedFlags()) {
      std::string desc = "[" + describe(f->usage) + "]";
      if (f->shorthand) {
        // The parentheses stop zsh offering one spelling after the other is typed. The braces stay
        // unquoted so that the shell expands '(-h --help)'{-h,--help}'[text]' into two specs.
        std::string both = std::string("(-") + f->shorthand + " --" + f->name + ")";
        specs.push_back(ShQuote(both) + "{-" + f->shorthand + ",--" + f->name + "}" +
                        ShQuote(desc));
        continue;
      }
      std::string spec = "--" + f->name;
      // A leading * lets zsh offer the flag again after its first use, as key=value pairs are
      // given one per flag.
      if (f->typeName == "stringToString") spec = "*" + spec;
      if (!f->isBool) {
        // The "=" lets the value follow an equals sign or stand as the next word. A lone space as
        // the action means that a value is needed but there is nothing to offer.
        spec += "=" + desc + ":" + (f->completesFiles ? "file:_files" : "value: ");
      } else {
        spec += desc;
      }
      specs.push_back(ShQuote(spec));
    }
    if (!c->Children().empty()) {
      specs.push_back("'1: :->command'");
      // The double colon narrows the word list to the positional words, so the child's function
      // sees its own name first, as if it were the command typed.
      specs.push_back("'*:: :->argument'");
      out += "  local curcontext=\"$curcontext\" state line\n  typeset -A opt_args\n";
      out += "  _arguments -C \\\n    " + Join(specs, " \\\n    ") + "\n";
      out += "  case $state in\n    command)\n      local -a commands=(\n";
      for (const auto& child : c->Children()) {
        out += "        " + ShQuote(child->Name() + ":" + child->Short()) + "\n";
      }
      out += "      )\n      _describe -t commands " + ShQuote(c->CommandPath() + " command") +
             " commands\n      ;;\n    argument)\n      case $line[1] in\n";
      for (const auto& child : c->Children()) {
        out += "        " + child->Name() + ") " + FunctionName(*child) + " ;;\n";
      }
      out += "      esac\n      ;;\n  esac\n}\n";
    } else {
      if (!c->ArgCompletions().empty()) {
        specs.push_back(ShQuote("*: :(" + Join(c->ArgCompletions(), " ") + ")"));
      }
      out += "  _arguments \\\n    " + Join(specs, " \\\n    ") + "\n}\n";
    }
  }
  // When zsh autoloads the file, its text runs as the body of _zrv-mcp on the first completion, so
  // it must pass that call on to the function just defined. When the file is sourced, funcstack
  // differs and compdef registers the function.
  out += "\nif [ \"$funcstack[1]\" = \"" + FunctionName(root) + "\" ]; then\n  " +
         FunctionName(root) + " \"$@\"\nelse\n  compdef " + FunctionName(root) + " " + name +
         "\nfi\n";
  return out;
}

std::string FishCompletion(const Command& root) {
  const std::string& name = root.Name();
  std::string fn = name;
  std::replace(fn.begin(), fn.end(), '-', '_');
  fn = "__" + fn;
  auto all = AllCommands(root);
  std::string commands, bools;
  for (const Command* c : all) {
    std::string path = FishQuote(c->CommandPath());
    if (!c->Children().empty()) {
      // One name per line, because fish splits command output into list items at newlines and
      // contains compares whole items.
      commands += "        case " + path + "\n            printf '%s\\n' " +
                  Join(SubcommandNames(*c), " ") + "\n";
    }
    bools += "        case " + path + "\n            printf '%s\\n' " +
             Join(FlagWords(*c, true), " ") + "\n";
  }
  std::string out = "# fish completion for " + name +
                    "\n# Load it in the current shell with: " + LoadLine(root, "fish") + "\n\n";
  out += "function " + fn + "_commands\n    switch $argv[1]\n" + commands + "    end\nend\n\n";
  out += "function " + fn + "_bool_flags\n    switch $argv[1]\n" + bools + "    end\nend\n\n";
  out += "# The command path typed so far, stepping over flags and their values.\n";
  // For "zrv-mcp serve --timeout 5 " the tokens after the program name are serve, --timeout and 5.
  // serve extends the path, --timeout isn't boolean so it sets skip, and 5 is stepped over,
  // leaving "zrv-mcp serve". commandline -opc stops before the word at the cursor, so a half-typed
  // word can't change the path.
  out += "function " + fn + "_path\n    set -l path " + FishQuote(name) + R"~(
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case '-*=*'
            case '-*'
                if not contains -- $word ()~" +
         fn + R"~(_bool_flags $path)
                    set skip 1
                end
            case '*'
                if contains -- $word ()~" +
         fn + R"~(_commands $path)
                    set path "$path $word"
                end
        end
    end
    echo $path
end

complete -c )~" +
         name + " -f\n";
  for (const Command* c : all) {
    // Quoted twice: the path for the test that fish runs later, then the whole test as one
    // argument of -n, giving 'test (__zrv_mcp_path) = \'zrv-mcp serve\''.
    std::string cond = "-n " + FishQuote("test (" + fn + "_path) = " + ShQuote(c->CommandPath()));
    for (const auto& child : c->Children()) {
      out += "complete -c " + name + " " + cond + " -a " + child->Name() + " -d " +
             FishQuote(child->Short()) + "\n";
    }
    for (const auto& word : c->ArgCompletions()) {
      out += "complete -c " + name + " " + cond + " -a " + word + "\n";
    }
    for (const Flag* f : c->SortedFlags()) {
      out += "complete -c " + name + " " + cond;
      if (f->shorthand) out += std::string(" -s ") + f->shorthand;
      out += " -l " + f->name;
      // -F turns file names back on for this flag after the program-wide -f above; -x asks for a
      // value and offers no files.
      if (!f->isBool) out += f->completesFiles ? " -r -F" : " -x";
      out += " -d " + FishQuote(f->usage) + "\n";
    }
  }
  return out;
}

std::string PowerShellCompletion(const Command& root) {
  const std::string& name = root.Name();
  auto list = [](const std::vector<std::string>& words) {
    std::string out = "@(";
    for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + PsQuote(words[i]);
    return out + ")";
  };
  // These become hash tables keyed by command path. PowerShell rejects a literal with a repeated
  // key and ignores case in keys, so two paths must differ by more than case.
  std::string commands, args, flags, bools;
  for (const Command* c : AllCommands(root)) {
    std::string key = "        " + PsQuote(c->CommandPath()) + " = ";
    if (!c->Children().empty()) commands += key + list(SubcommandNames(*c)) + "\n";
    if (!c->ArgCompletions().empty()) args += key + list(c->ArgCompletions()) + "\n";
    flags += key + list(FlagWords(*c)) + "\n";
    bools += key + list(FlagWords(*c, true)) + "\n";
  }
  // The word being typed is taken off the list first, so only finished words shape the path. For
  // "zrv-mcp serve --tls-skip-verify=t" the flag is --tls-skip-verify and current is t; the flag
  // is boolean, so true matches and returns as --tls-skip-verify=true. A path missing from a table
  // yields $null, which Where-Object { $_ } drops.
  return "# powershell completion for " + name +
         "\n# Load it in the current shell with: " + LoadLine(root, "powershell") +
         "\n\nRegister-ArgumentCompleter -Native -CommandName " + PsQuote(name) +
         R"~( -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $commands = @{
)~" + commands +
         "    }\n    $arguments = @{\n" + args + "    }\n    $flags = @{\n" + flags +
         "    }\n    $boolFlags = @{\n" + bools + R"~(    }
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -le $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    # Follow the subcommands typed so far, stepping over flags and their values.
    $path = )~" +
         PsQuote(name) + R"~(
    $flag = ''
    $skip = $false
    for ($i = 1; $i -lt $words.Count; $i++) {
        $word = $words[$i]
        if ($skip) { $skip = $false; continue }
        if ($word -like '-*=*') { continue }
        if ($word.StartsWith('-')) {
            if ($boolFlags[$path] -notcontains $word) { $skip = $true; $flag = $word }
            continue
        }
        if ($commands[$path] -contains $word) { $path = "$path $word" }
    }
    $current = $WordToComplete
    $prefix = ''
    if ($current -like '--*=*') {
        $flag = $current.Substring(0, $current.IndexOf('='))
        $prefix = "$flag="
        $current = $current.Substring($prefix.Length)
        $skip = $true
    }
    if ($skip) {
        # A flag's value: booleans offer both, the rest fall back to the shell's path completion.
        if ($boolFlags[$path] -contains $flag) { $candidates = @('true', 'false') } else { return }
    } elseif ($current.StartsWith('-')) {
        $candidates = @($flags[$path])
    } else {
        $candidates = @(@($commands[$path]) + @($arguments[$path]) | Where-Object { $_ })
        if ($candidates.Count -eq 0) { $candidates = @($flags[$path]) }
    }
    $candidates | Where-Object { $_ -and $_.StartsWith($current) } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($prefix + $_, $_, 'ParameterValue', $_)
    }
}
)~";
}

void AddCompletionCommand(Command& root) {
  const std::string& name = root.Name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + name +
          " for the specified shell.\nSee each sub-command's help for how to load it.");
  struct Shell {
    const char* name;
    std::string (*generate)(const Command&);
  };
  // A new shell needs a row here and a branch in LoadLine, which otherwise gives it the PowerShell
  // line.
  static constexpr Shell kShells[] = {{"bash", BashCompletion},
                                      {"fish", FishCompletion},
                                      {"powershell", PowerShellCompletion},
                                      {"zsh", ZshCompletion}};
  for (const Shell& shell : kShells) {
    auto sub = std::make_unique<Command>(
        shell.name, std::string("Generate the autocompletion script for ") + shell.name,
        std::string("Generate the autocompletion script for ") + shell.name +
            ".\n\nTo load completions in your current shell session:\n\n\t" +
            LoadLine(root, shell.name) + "\n");
    sub->SetNoArgs();
    // The action refers to root, so root must stay in place while the tree is in use. The script
    // is built when the action runs, so commands and flags added after this call still appear in
    // it.
    sub->SetAction(
        [&root, generate = shell.generate](Command&, const std::vector<std::string>&,
                                           Output& out) -> std::expected<void, util::Error> {
          out.out += generate(root);
          return {};
        });
    completion->AddCommand(std::move(sub));
  }
  root.AddCommand(std::move(completion));
}

}  // namespace zrv::cmd
