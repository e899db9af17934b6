// The program's command line: `list`, `record` and `analyze`, with --help and --version everywhere.
#pragma once

#include <ostream>
#include <string_view>

#include "backend/backend.hpp"

namespace velarion::cli {

// The program's version, from the build.
std::string_view version();

// Runs the command the arguments name and returns the exit status: 0 done, 1 failed,
// 2 a usage error (the message and the usage text on `err`). Called with arguments only: the
// program without any opens the window instead.
int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                     const backend::BackendFactory& factory);

}  // namespace velarion::cli
