// Signs one request described on the command line and prints its headers,
// one "Name: value" line each, so that a reference signer can be compared.
//   sigv4_tool METHOD URL SERVICE REGION EPOCH_SECONDS KEY_ID SECRET TOKEN BODY [NAME:VALUE]...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "aws_client/call/sigv4.h"

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(stderr,
                 "usage: %s METHOD URL SERVICE REGION EPOCH KEY_ID SECRET TOKEN BODY "
                 "[NAME:VALUE]...\n",
                 argv[0]);
    return 2;
  }
  https::Request request;
  request.method = argv[1];
  request.url = argv[2];
  const std::string service = argv[3], region = argv[4];
  const auto time =
      std::chrono::system_clock::time_point(std::chrono::seconds(std::atoll(argv[5])));
  aws::CredentialsValue creds{argv[6], argv[7], argv[8]};
  request.body = std::make_shared<const std::string>(argv[9]);
  for (int i = 10; i < argc; ++i) {
    const std::string h = argv[i];
    const auto colon = h.find(':');
    if (colon == std::string::npos) return 2;
    request.headers.push_back({h.substr(0, colon), h.substr(colon + 1)});
  }
  aws::sigv4::Signer signer;
  auto s = signer.sign(request, creds, service, region, time);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error.text().c_str());
    return 1;
  }
  for (const auto& h : request.headers) std::printf("%s: %s\n", h.name.c_str(), h.value.c_str());
  return 0;
}
