// The absolute-URL check on any text: never a crash, and the scheme it reports is the text's own
// (after the leading and trailing C0 controls and spaces and every tab and line break are
// dropped, as the URL parser drops them), lower-cased and followed by ':'.
#include "auth/url_check.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto scheme = quarrin::parse_absolute_url_scheme(text);
  if (!scheme) {
    if (scheme.error().message.empty()) fuzz::property_failed("a refusal without a reason");
    return 0;
  }
  std::string cleaned;
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    cleaned += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  bool well_formed = !scheme->empty() && (*scheme)[0] >= 'a' && (*scheme)[0] <= 'z';
  for (char c : *scheme) {
    well_formed = well_formed && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
  }
  if (!well_formed || cleaned.rfind(*scheme + ":", 0) != 0)
    fuzz::property_failed("scheme \"" + fuzz::escaped(*scheme) + "\" is not that of \"" + fuzz::escaped(text) + "\"");
  return 0;
}
