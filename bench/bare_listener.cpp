// The floor for bench/cold_start.py: a process linked like the function (libcurl and
// OpenSSL shared, libstdc++ in the binary) that does only what any server of the run-time
// protocol must do before its first answer: find localhost, listen on
// _LAMBDA_SERVER_PORT, accept, read one call and answer it with fixed bytes.
//
// With BARE_POST_URL set, the answer to the first call waits for one POST to that URL
// through libcurl (HTTPS_PROXY, and AWS_CA_BUNDLE or SSL_CERT_FILE for the roots): the floor
// for an invocation whose StartExecution goes out on a new connection. The answer's status
// does not matter: the request is not signed.
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One POST with libcurl, set up the way a client of an AWS JSON service would.
long post_once(const std::string& url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  if (h == nullptr) return -1;
  static const char body[] = "{\"stateMachineArn\":\"arn:aws:states:eu-west-1:0:stateMachine:x\"}";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.0");
  headers = curl_slist_append(headers, "X-Amz-Target: AWSStepFunctions.StartExecution");
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof body - 1));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const std::string proxy = env("HTTPS_PROXY");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // The bundle transport's roots and HTTP/1.1, or the standard transport's roots file.
  const std::string bundle = env("AWS_CA_BUNDLE");
  if (!bundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  } else if (const std::string roots = env("SSL_CERT_FILE"); !roots.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  long status = -1;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status;
}

int listen_localhost(const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo("localhost", port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

}  // namespace

int main() {
  // Keeps every library the function needs among this process's needs, even under
  // --as-needed, so that both load the same set.
  static auto* volatile linked_curl = &curl_easy_perform;
  static auto* volatile linked_ssl = &SSL_CTX_new;
  static auto* volatile linked_crypto = &EVP_sha256;
  static auto* volatile linked_z = &zlibVersion;
  static double (*volatile linked_m)(double, double) = &::pow;
  (void)linked_curl;
  (void)linked_ssl;
  (void)linked_crypto;
  (void)linked_z;
  (void)linked_m;

  const int lfd = listen_localhost(env("_LAMBDA_SERVER_PORT"));
  if (lfd < 0) {
    std::perror("bare_listener: listen");
    return 1;
  }
  const std::string post_url = env("BARE_POST_URL");
  bool first = true;  // the first call that arrives, whichever connection brings it
  for (;;) {
    const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    while (read(c, buf, sizeof buf) > 0) {
      if (first && !post_url.empty()) {
        first = false;
        const long status = post_once(post_url);
        if (std::getenv("BARE_VERBOSE") != nullptr)
          std::fprintf(stderr, "bare_listener: POST answered %ld\n", status);
      }
      static const char reply[] = "\x01";
      if (write(c, reply, 1) != 1) break;
    }
    close(c);
  }
}
