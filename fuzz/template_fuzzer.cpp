// The page template engine: parse the input as a template (with the page's delimiters, or
// "{{ }}" when the first byte is odd) and execute it on page data of both kinds of value.
// A template without actions is its own output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/tmpl/tmpl.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool braces = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view left = braces ? "{{" : "[{[";
  const std::string_view right = braces ? "}}" : "]}]";

  dirvane::errors::Result<dirvane::tmpl::Template> t =
      dirvane::tmpl::Template::Parse("fuzz", text, left, right);
  if (!t.ok()) {
    FUZZ_CHECK(t.error().message().rfind("template: fuzz:", 0) == 0);
    return 0;
  }
  dirvane::tmpl::Fields fields;
  fields.Set("Name", std::string("Files"));
  fields.Set("Empty", std::string());
  fields.Set("On", true);
  fields.Set("Off", false);
  fields.Set("Json", std::string("{\"a\":\"<b>\"}"));
  std::string out;
  dirvane::errors::Error err = t->Execute(fields, &out);
  if (text.find(left) == std::string_view::npos) {
    FUZZ_CHECK(err.ok());
    FUZZ_CHECK(out == text);
  }
  return 0;
}
