// Reads arbitrary bytes as AWS STS answers, both as a success and as an
// error answer. Whatever the input: no crash, success means usable
// credentials with an expiration, and an error answer is always an error.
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
  for (std::string_view action : {"AssumeRole", "AssumeRoleWithWebIdentity"}) {
    auto ok = aws::read_sts_answer(action, 200, input, "rid");
    if (ok.ok()) {
      check(ok.value.value.usable());
      check(ok.value.expiration.has_value());
    } else {
      check(!ok.error.text().empty());
    }
    auto err = aws::read_sts_answer(action, 403, input, "rid");
    check(!err.ok());
  }
  return 0;
}
