// Decodes arbitrary bytes as an event and as a client context, and checks
// what must hold whatever the input: the syntax scan and the decoder agree,
// decoded texts are well-formed UTF-8, and a decoded event encodes to text
// that the scan accepts and that decodes back to the same event.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/bytes.h"
#include "records/json.h"
#include "records/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool well_formed_utf8(std::string_view s) {
  for (std::size_t p = 0; p < s.size();) {
    const std::size_t len = records::json::detail::utf8_sequence_length(s.data(), p, s.size());
    if (len == 0) return false;
    p += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const core::Error syntax = records::json::check_syntax(input);

  records::Event event{"untouched", 1, 2};
  const core::Error err = records::decode_event(input, event);
  if (syntax) {
    check(err.text() == syntax.text() && err.type_name() == "SyntaxError");
  }
  if (err) {
    check(event == (records::Event{"untouched", 1, 2}));
  } else {
    check(well_formed_utf8(event.Comment));
    const std::string text = records::encode_event(event);
    check(!records::json::check_syntax(text));
    records::Event back;
    check(!records::decode_event(text, back) && back == event);
    const std::string result =
        records::encode_response(records::ProxyResponse{200, std::nullopt, text, false});
    check(!records::json::check_syntax(result));
  }

  records::ClientContext context;
  const core::Error context_err = records::decode_client_context(input, context);
  if (syntax) check(context_err.text() == syntax.text());
  if (!context_err) {
    check(well_formed_utf8(context.Client.installation_id));
    for (const auto& [key, value] : context.env)
      check(well_formed_utf8(key) && well_formed_utf8(value));
  }
  return 0;
}
