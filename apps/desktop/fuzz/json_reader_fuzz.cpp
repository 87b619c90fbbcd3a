// The strict JSON reader against nlohmann::json's parser: every text that nlohmann rejects is
// rejected, and what both accept reads as the same value. The strict reader may refuse more
// (nesting past its limit, a leading byte order mark), never less.
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto strict = quarrin::parse_json(text, [](quarrin::JsonReader& r) { return r.read_value(); });
  auto reference = quarrin::Json::parse(text, nullptr, false);
  if (!strict) return 0;
  if (reference.is_discarded()) fuzz::property_failed("accepted a text that nlohmann rejects: " + fuzz::shown(*strict));
  if (*strict != reference)
    fuzz::property_failed("values differ: " + fuzz::shown(*strict) + " vs " + fuzz::shown(reference));
  return 0;
}
