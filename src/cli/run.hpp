#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::cli {

// Dispatches one command line (the arguments after the program name) and returns the
// process exit status.
int Run(const std::vector<std::string>& arguments, std::string_view version);

}  // namespace orvel::cli
