#pragma once
// --help and --version, the only arguments the tool answers: they need no
// display, touch no file and launch nothing, so main looks at them first.
#include <optional>

// When an argument is --help or --version (the first of the two counts), its
// text goes to standard output and the exit status comes back; otherwise
// nothing, and the arguments stay ignored.
std::optional<int> answer_help_or_version(int argc, char** argv);
