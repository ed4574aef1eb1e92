#pragma once

#include <string>

namespace kivarno::detail {

// Runs `python_executable -P -m xacro -- <absolute xacro_path>` as a child
// process (no shell; stdin is /dev/null), kills it after timeout_seconds and
// returns what it wrote to stdout. Throws std::invalid_argument for a path
// that xacro would read as something else, std::runtime_error when the
// expansion fails or times out.
std::string expand_xacro(const std::string &python_executable, const std::string &xacro_path,
                         int timeout_seconds);

// Path of the running program (/proc/self/exe).
std::string current_process_executable();

}  // namespace kivarno::detail
