// The URL parser on any text: never a crash; the scheme it reports is the text's own (after the
// leading and trailing C0 controls and spaces and every tab and line break are dropped, as the
// parser drops them), lower-cased; and for the special schemes the serialisation is a fixed
// point: it parses again into the same parts and serialises to the same text.
#include "auth/url_check.hpp"
#include "fuzz_support.hpp"

namespace {

std::string parts(const quarrin::ParsedUrl& url) {
  return url.scheme + "|" + url.username + "|" + url.password + "|" + url.host + "|" +
         (url.port ? std::to_string(*url.port) : "-") + "|" + url.path + "|" + (url.query ? "?" + *url.query : "-") +
         "|" + (url.fragment ? "#" + *url.fragment : "-");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto scheme = quarrin::parse_absolute_url_scheme(text);
  auto url = quarrin::parse_url(text);
  if (scheme.has_value() != url.has_value()) fuzz::property_failed("the scheme check and the parser disagree");
  if (!url) {
    if (url.error().message.empty()) fuzz::property_failed("a refusal without a reason");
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
  bool well_formed = !url->scheme.empty() && url->scheme[0] >= 'a' && url->scheme[0] <= 'z' && url->scheme == *scheme;
  for (char c : url->scheme) {
    well_formed = well_formed && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
  }
  if (!well_formed || cleaned.rfind(url->scheme + ":", 0) != 0)
    fuzz::property_failed("scheme \"" + fuzz::escaped(url->scheme) + "\" is not that of \"" + fuzz::escaped(text) + "\"");
  if (!url->special) return 0;
  std::string serialised = quarrin::serialize_url(*url);
  auto again = quarrin::parse_url(serialised);
  if (!again)
    fuzz::property_failed("\"" + fuzz::escaped(serialised) + "\" (from \"" + fuzz::escaped(text) +
                          "\") does not parse again: " + again.error().message);
  if (parts(*again) != parts(*url) || quarrin::serialize_url(*again) != serialised)
    fuzz::property_failed("\"" + fuzz::escaped(text) + "\" -> \"" + fuzz::escaped(serialised) + "\" -> \"" +
                          fuzz::escaped(quarrin::serialize_url(*again)) + "\": " + parts(*url) + " vs " + parts(*again));
  return 0;
}
