#pragma once

#include <string>
#include <vector>

namespace orvel::cli {

// Each command takes the arguments after its command word and returns the exit status.
int serve(const std::vector<std::string>& args);

}  // namespace orvel::cli
