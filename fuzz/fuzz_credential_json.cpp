// Reads arbitrary bytes as a container/instance credentials answer, as a
// credential process's output and as a time. Whatever the input: no crash,
// and what is accepted as credentials is usable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aws_client/config/credential_readers.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto endpoint = aws::read_endpoint_json(input);
  if (endpoint.ok() && (endpoint.value.code.empty() || endpoint.value.code == "Success")) {
    check(endpoint.value.creds.value.usable());
  }

  auto process = aws::read_process_output(input);
  if (process.ok()) check(process.value.value.usable());

  (void)aws::parse_timestamp(input);
  return 0;
}
