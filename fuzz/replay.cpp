// Runs a fuzz target over saved inputs without libFuzzer, so the ordinary test build
// replays the seeds and every input that once found a fault:
//   replay DIR_OR_FILE...
// Directories are read one level deep, in name order. A target reports a broken property
// by aborting; the last "input" line printed names the input that did it. Finding no
// input at all is a failure too, so a wrong path cannot pass as a clean run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& where, std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) {
    inputs.push_back(where);
    return true;
  }
  if (!fs::is_directory(where, ec)) {
    std::cerr << "replay: no such file or directory: " << where << '\n';
    return false;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(where, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (ec) {
    std::cerr << "replay: " << where << ": " << ec.message() << '\n';
    return false;
  }
  std::sort(files.begin(), files.end());
  inputs.insert(inputs.end(), files.begin(), files.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 2;
  }
  if (inputs.empty()) {
    std::cerr << "replay: no inputs\n";
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "replay: cannot open " << path << '\n';
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cout << "input " << path.string() << std::endl;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::cout << "replayed " << inputs.size() << " inputs" << std::endl;
  return 0;
}
