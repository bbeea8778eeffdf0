// Feeds arbitrary bytes to the JSON reader and every record's decoder. Whatever decodes
// must encode to text that decodes again to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/records.hpp"

namespace {

template <class T>
void roundTrip(const boost::json::value& v) {
  using namespace orvel;
  T record{};
  if (!model::read(v, record)) return;
  for (auto style : {json::Style::Compact, json::Style::Indented}) {
    const std::string text = model::encode(record, style);
    auto again = model::decode<T>(text);
    if (!again) std::abort();  // our own output must always read back
    if (model::encode(*again, style) != text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = json::parseFirst(text);
  auto one = json::parseOne(text);
  if (one && !first) std::abort();  // a whole document always has a first value
  if (!first) return 0;

  roundTrip<model::Measurement>(*first);
  roundTrip<model::Observation>(*first);
  roundTrip<model::Batch>(*first);
  roundTrip<model::TrustBinding>(*first);
  roundTrip<model::Report>(*first);
  roundTrip<model::List<model::TrustBinding>>(*first);

  // Generic values: the writer's output is always valid JSON.
  json::Writer w;
  json::writeValue(w, *first);
  if (!json::parseOne(w.take())) std::abort();
  return 0;
}
