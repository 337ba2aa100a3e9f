// libcurl calls back into this client from its C frames: an exception must
// never unwind through them (it would leave the multi handle inside a call
// and the driving loop without its driver). Each callback runs inside a
// guard; a fault in it (memory that cannot be had) fails its transfer alone:
// the callback returns its abort code and `stopped` says why.

#include <new>

#include "https_client/client_impl.h"

namespace https {

namespace {

template <class R, class F>
R guard(void* p, R abort, F&& work) noexcept {
  auto* t = static_cast<Transfer*>(p);
  if (t->stopped) return abort;
  try {
    return work();
  } catch (const std::bad_alloc&) {
    t->stop(t->impl->out_of_memory);
  } catch (...) {
    t->stop(t->impl->internal_fault);
  }
  return abort;
}

}  // namespace

size_t guarded_on_header(char* data, size_t size, size_t count, void* p) noexcept {
  return guard<size_t>(p, 0, [&] { return on_header(data, size, count, p); });
}

size_t guarded_on_body(char* data, size_t size, size_t count, void* p) noexcept {
  return guard<size_t>(p, 0, [&] { return on_body(data, size, count, p); });
}

int guarded_on_seek(void* p, curl_off_t offset, int origin) noexcept {
  return guard<int>(p, CURL_SEEKFUNC_FAIL, [&] { return on_seek(p, offset, origin); });
}

int guarded_on_prereq(void* p, char* primary_ip, char* local_ip, int primary_port,
                      int local_port) noexcept {
  return guard<int>(p, CURL_PREREQFUNC_ABORT,
                    [&] { return on_prereq(p, primary_ip, local_ip, primary_port, local_port); });
}

int guarded_on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  bool was_stopped = static_cast<bool>(t->stopped);
  int r = guard<int>(p, 0, [&] { return on_debug(easy, type, data, size, p); });
  // libcurl takes no abort from here: the driving loop ends the transfer.
  if (t->stopped && !was_stopped) t->impl->stop_noted = true;
  return r;
}

int guarded_on_socket(void* p, curl_socket_t fd, curlsocktype purpose) noexcept {
  return guard<int>(p, CURL_SOCKOPT_ERROR, [&] { return on_socket(p, fd, purpose); });
}

CURLcode guarded_on_ssl_ctx(CURL* easy, void* ssl_ctx, void* p) noexcept {
  return guard<CURLcode>(p, CURLE_ABORTED_BY_CALLBACK,
                         [&] { return on_ssl_ctx(easy, ssl_ctx, p); });
}

}  // namespace https
