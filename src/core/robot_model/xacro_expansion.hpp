#pragma once

#include <string>

namespace kivarno::detail {

// Expands a XACRO file with the xacro package in a child process of the
// given Python interpreter (argument vector, no shell; stdin is /dev/null),
// killed after timeout_seconds, and returns the URDF text it wrote to stdout.
// Throws std::runtime_error when the expansion fails or times out.
std::string expand_xacro(const std::string &python_executable, const std::string &xacro_path,
                         int timeout_seconds);

// Path of the running program (/proc/self/exe).
std::string current_process_executable();

}  // namespace kivarno::detail
