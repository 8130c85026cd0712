// The manual page and the shell completions of explore, made from the command line parse_command_line
// reads: its subcommands, options, descriptions and examples, and what each option's value completes
// to. A build step writes them, so that they say what --help says.
#pragma once

#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>

namespace explore {

// explore(1) in the man macros: the program, then each subcommand with its options and example, the
// exit statuses once. `version` goes in the page's header.
void write_manual(std::ostream& out, const CLI::App& app, const std::string& version);

// The bash completion of `app`: a function completing subcommands, each one's own options, the names of
// the enumerated values (comma-separated lists among them) and file names where a FILE goes; and the
// `complete` line that binds it.
void write_bash_completion(std::ostream& out, const CLI::App& app, const completion_of& values);

// The zsh completion of `app` (an #compdef file, for a directory of $fpath): the same as bash's, with
// each option's description.
void write_zsh_completion(std::ostream& out, const CLI::App& app, const completion_of& values);

}  // namespace explore
