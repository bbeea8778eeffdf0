#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::cli {

// Each command takes the arguments after its command word and returns the exit status.
int serve(const std::vector<std::string>& arguments, std::string_view version);
int measurement(const std::vector<std::string>& arguments);
int trust(const std::vector<std::string>& arguments);
int runRemote(const std::vector<std::string>& arguments);
int reportRemote(const std::vector<std::string>& arguments);
int ingest(const std::vector<std::string>& arguments);

}  // namespace orvel::cli
