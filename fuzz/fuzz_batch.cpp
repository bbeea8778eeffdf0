// A batch read with its observations taken out of the document as they are parsed
// (model::readFirst) against the whole document tree read by model::read: on every input
// both accept or both refuse, with the same message, and what they accept encodes to the
// same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "model/records.hpp"

namespace {

using namespace orvel;

[[noreturn]] void violated(std::string_view what, std::string_view detail) {
  std::cerr << "invariant violated: " << what << '\n' << detail << std::endl;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  model::Batch streamed;
  const Status got = model::readFirst(text, streamed);

  model::Batch whole;
  auto tree = json::parseFirst(text);
  const Status want = tree ? model::read(*tree, whole) : Status{std::unexpected(tree.error())};

  if (got.has_value() != want.has_value()) {
    violated(got ? "the streamed batch accepts what the tree refuses"
                 : "the streamed batch refuses what the tree accepts",
             (got ? want : got).error().message);
  }
  if (!got) {
    if (got.error().message != want.error().message) {
      violated("the batch readers refuse differently",
               "streamed: " + got.error().message + "\ntree: " + want.error().message);
    }
    return 0;
  }
  const std::string left = model::encode(streamed);
  const std::string right = model::encode(whole);
  if (left != right) violated("the batch readers read differently", left + "\n" + right);
  return 0;
}
