#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::cli {

// Each command takes the arguments after its command word and returns the exit status.
int serve(const std::vector<std::string>& args, std::string_view version);
int measurement(const std::vector<std::string>& args);
int trust(const std::vector<std::string>& args);
int runRemote(const std::vector<std::string>& args);
int reportRemote(const std::vector<std::string>& args);
int ingest(const std::vector<std::string>& args);

}  // namespace orvel::cli
