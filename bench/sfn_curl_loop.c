/* The floor for bench/start_execution_bench.py: one libcurl handle sending the same signed
 * StartExecution request again and again on one warm HTTP/1.1 connection, and nothing
 * else. Prints the process CPU per request of the measured requests.
 *
 *   sfn_curl_loop URL PROXY CAFILE HEADERFILE BODYFILE WARMUP COUNT
 *
 * HEADERFILE holds one "Name: value" line per header. Every answer must be 200.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static size_t discard(char* data, size_t size, size_t n, void* user) {
  (void)data;
  (void)user;
  return size * n;
}

static char* read_file(const char* path, long* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *len = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* buf = malloc((size_t)*len + 1);
  if (fread(buf, 1, (size_t)*len, f) != (size_t)*len) *len = 0;
  buf[*len] = 0;
  fclose(f);
  return buf;
}

static double cpu_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int send_one(CURL* h) {
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc != CURLE_OK) {
    fprintf(stderr, "sfn_curl_loop: %s\n", curl_easy_strerror(rc));
    return -1;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    fprintf(stderr, "sfn_curl_loop: status %ld\n", status);
    return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: %s URL PROXY CAFILE HEADERFILE BODYFILE WARMUP COUNT\n", argv[0]);
    return 2;
  }
  long header_len = 0, body_len = 0;
  char* header_text = read_file(argv[4], &header_len);
  char* body = read_file(argv[5], &body_len);
  if (!header_text || !body) {
    fprintf(stderr, "sfn_curl_loop: cannot read the header or body file\n");
    return 2;
  }
  long warmup = atol(argv[6]), count = atol(argv[7]);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct curl_slist* headers = NULL;
  for (char* line = strtok(header_text, "\n"); line; line = strtok(NULL, "\n"))
    headers = curl_slist_append(headers, line);
  headers = curl_slist_append(headers, "Accept:"); /* leave out curl's own Accept */

  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_PROXY, argv[2]);
  curl_easy_setopt(h, CURLOPT_CAINFO, argv[3]);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, body_len);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  for (long i = 0; i < warmup; i++)
    if (send_one(h)) return 1;
  double start = cpu_seconds();
  for (long i = 0; i < count; i++)
    if (send_one(h)) return 1;
  double used = cpu_seconds() - start;
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  printf("cpu_ns_per_call %.0f\nnew_connections_last_call %ld\n", used / (double)count * 1e9,
         connects);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  free(header_text);
  free(body);
  return 0;
}
