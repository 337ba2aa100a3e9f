/* The floor for the function's per-call CPU: a minimal server of the same
 * run-time protocol, one thread per connection, answering every call with the
 * reply bytes that the function itself sends (read from a file that the
 * benchmark captured from the function). It decodes only what it must: the
 * message framing, the call header's name and sequence number, and it skips
 * the argument. One write per reply, through a 4096-byte read-ahead, as the
 * function does.
 *
 *   floor_server TEMPLATES     prints the port it listens on (127.0.0.1), then serves
 *
 * TEMPLATES holds five blobs, each a 4-byte big-endian length and its bytes:
 * the reply header's definition message, the Ping result's definition
 * messages, the Ping result's value message, the Invoke result's definition
 * messages and the Invoke result's value message.
 *
 * It assumes the call header's fields come in the order ServiceMethod, Seq,
 * as the benchmark's client sends them.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { HEADER_DEF, PING_DEFS, PING_VALUE, INVOKE_DEFS, INVOKE_VALUE, BLOBS };

static struct {
  unsigned char* data;
  size_t len;
} blob[BLOBS];

struct conn {
  int fd;
  unsigned char ahead[4096];
  size_t pos, len;
};

static int fill(struct conn* c) {
  ssize_t n = read(c->fd, c->ahead, sizeof c->ahead);
  if (n <= 0) return 0;
  c->pos = 0;
  c->len = (size_t)n;
  return 1;
}

static int next_byte(struct conn* c) {
  if (c->pos == c->len && !fill(c)) return -1;
  return c->ahead[c->pos++];
}

/* Reads one message into *msg (grown as needed); returns its length or -1. */
static long read_message(struct conn* c, unsigned char** msg, size_t* cap) {
  int b = next_byte(c);
  if (b < 0) return -1;
  uint64_t n = (uint64_t)b;
  if (b >= 0x80) {
    int k = 256 - b;
    if (k > 8) return -1;
    n = 0;
    for (int i = 0; i < k; i++) {
      int x = next_byte(c);
      if (x < 0) return -1;
      n = (n << 8) | (uint64_t)x;
    }
  }
  if (n > (1u << 30)) return -1;
  if (n > *cap) {
    unsigned char* p = realloc(*msg, n);
    if (p == NULL) return -1;
    *msg = p;
    *cap = n;
  }
  size_t have = 0;
  while (have < n) {
    if (c->pos == c->len && !fill(c)) return -1;
    size_t k = c->len - c->pos;
    if (k > n - have) k = n - have;
    memcpy(*msg + have, c->ahead + c->pos, k);
    c->pos += k;
    have += k;
  }
  return (long)n;
}

static int get_uint(const unsigned char** p, const unsigned char* end, uint64_t* out) {
  if (*p >= end) return 0;
  unsigned b = **p;
  if (b < 0x80) {
    *out = b;
    ++*p;
    return 1;
  }
  unsigned k = 256 - b;
  if (k > 8 || (size_t)(end - *p - 1) < k) return 0;
  uint64_t x = 0;
  for (unsigned i = 1; i <= k; i++) x = (x << 8) | (*p)[i];
  *p += k + 1;
  *out = x;
  return 1;
}

static size_t put_uint(unsigned char* out, uint64_t x) {
  if (x < 0x80) {
    out[0] = (unsigned char)x;
    return 1;
  }
  unsigned k = 0;
  for (uint64_t y = x; y; y >>= 8) k++;
  out[0] = (unsigned char)(256 - k);
  for (unsigned i = k; i >= 1; i--) {
    out[i] = (unsigned char)(x & 0xFF);
    x >>= 8;
  }
  return k + 1;
}

/* Reads definitions, then one value message; returns its length or -1. */
static long read_value(struct conn* c, unsigned char** msg, size_t* cap) {
  for (;;) {
    long n = read_message(c, msg, cap);
    if (n <= 0) return -1;
    const unsigned char* p = *msg;
    uint64_t t;
    if (!get_uint(&p, *msg + n, &t)) return -1;
    if ((t & 1) == 0) return n; /* a type id of zero or more: a value */
  }
}

static void* serve(void* arg) {
  struct conn* c = arg;
  unsigned char *msg = NULL, *out = NULL;
  size_t cap = 0, out_cap = 0;
  int header_sent = 0, ping_sent = 0, invoke_sent = 0;
  for (;;) {
    long n = read_value(c, &msg, &cap);
    if (n < 0) break;
    const unsigned char *p = msg, *end = msg + n;
    uint64_t id, delta, name_len = 0, seq = 0, field = (uint64_t)-1;
    char name[256];
    if (!get_uint(&p, end, &id)) break;
    while (p < end && get_uint(&p, end, &delta) && delta != 0) {
      field += delta;
      if (field == 0) {
        if (!get_uint(&p, end, &name_len) || name_len >= sizeof name ||
            name_len > (uint64_t)(end - p))
          goto done;
        memcpy(name, p, name_len);
        p += name_len;
      } else if (field == 1) {
        if (!get_uint(&p, end, &seq)) goto done;
      } else {
        goto done;
      }
    }
    if (read_value(c, &msg, &cap) < 0) break; /* the argument, skipped */
    int ping = name_len == 13 && memcmp(name, "Function.Ping", 13) == 0;

    size_t need = blob[HEADER_DEF].len + 300 + blob[INVOKE_DEFS].len + blob[INVOKE_VALUE].len +
                  blob[PING_DEFS].len + blob[PING_VALUE].len;
    if (need > out_cap) {
      out = realloc(out, need);
      out_cap = need;
    }
    size_t o = 0;
    if (!header_sent) {
      memcpy(out, blob[HEADER_DEF].data, blob[HEADER_DEF].len);
      o = blob[HEADER_DEF].len;
      header_sent = 1;
    }
    unsigned char hv[300];
    size_t h = 0;
    hv[h++] = 0xFF;
    hv[h++] = 0x82; /* type id 65 */
    uint64_t last = (uint64_t)-1;
    if (name_len > 0) {
      hv[h++] = 1;
      h += put_uint(hv + h, name_len);
      memcpy(hv + h, name, name_len);
      h += name_len;
      last = 0;
    }
    if (seq != 0) {
      h += put_uint(hv + h, 1 - last);
      h += put_uint(hv + h, seq);
    }
    hv[h++] = 0;
    o += put_uint(out + o, h);
    memcpy(out + o, hv, h);
    o += h;
    int* sent = ping ? &ping_sent : &invoke_sent;
    int defs = ping ? PING_DEFS : INVOKE_DEFS;
    if (!*sent) {
      memcpy(out + o, blob[defs].data, blob[defs].len);
      o += blob[defs].len;
      *sent = 1;
    }
    memcpy(out + o, blob[defs + 1].data, blob[defs + 1].len);
    o += blob[defs + 1].len;
    if (send(c->fd, out, o, MSG_NOSIGNAL) != (ssize_t)o) break;
  }
done:
  free(msg);
  free(out);
  close(c->fd);
  free(c);
  return NULL;
}

static int load(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  for (int i = 0; i < BLOBS; i++) {
    unsigned char len[4];
    if (fread(len, 1, 4, f) != 4) return 0;
    blob[i].len = (size_t)len[0] << 24 | (size_t)len[1] << 16 | (size_t)len[2] << 8 | len[3];
    blob[i].data = malloc(blob[i].len + 1);
    if (fread(blob[i].data, 1, blob[i].len, f) != blob[i].len) return 0;
  }
  fclose(f);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2 || !load(argv[1])) {
    fprintf(stderr, "usage: floor_server TEMPLATES\n");
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t alen = sizeof a;
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, SOMAXCONN) != 0 ||
      getsockname(ls, (struct sockaddr*)&a, &alen) != 0) {
    perror("listen");
    return 1;
  }
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    struct conn* c = calloc(1, sizeof *c);
    c->fd = fd;
    pthread_t t;
    if (pthread_create(&t, NULL, serve, c) != 0) {
      close(fd);
      free(c);
      continue;
    }
    pthread_detach(t);
  }
}
