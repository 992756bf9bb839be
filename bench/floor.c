/* The floor of the HTTP/1.1 benchmark: what answering pings costs with nothing but the
 * system calls. One SO_REUSEPORT listener and one epoll loop per thread; every request head
 * (each "\r\n\r\n") is answered with the ping reply, without parsing and without a token
 * check. No HTTP server can do less per request over the same socket calls.
 *
 *   floor PORT THREADS        (127.0.0.1 only; bench/run.py builds and starts it)
 */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_FDS 1048576
static const char REPLY[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";
static unsigned char matched[MAX_FDS]; /* bytes of "\r\n\r\n" seen at the end of the last read */
static int port;

static void* loop(void* unused) {
  (void)unused;
  int one = 1;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((unsigned short)port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
    perror("floor: listen");
    exit(1);
  }
  int ep = epoll_create1(0);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &event);
  struct epoll_event events[256];
  static __thread char in[65536];
  static __thread char out[65536];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (c >= MAX_FDS) {
            close(c);
            continue;
          }
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          matched[c] = 0;
          struct epoll_event e = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      ssize_t got = read(fd, in, sizeof in);
      if (got <= 0) {
        close(fd);
        continue;
      }
      size_t replies = 0;
      unsigned m = matched[fd];
      for (ssize_t k = 0; k < got; ++k) {
        char want = (m % 2 == 0) ? '\r' : '\n';
        m = in[k] == want ? m + 1 : (in[k] == '\r' ? 1 : 0);
        if (m == 4) {
          ++replies;
          m = 0;
        }
      }
      matched[fd] = (unsigned char)m;
      size_t length = 0;
      for (size_t r = 0; r < replies && length + sizeof REPLY - 1 <= sizeof out; ++r) {
        memcpy(out + length, REPLY, sizeof REPLY - 1);
        length += sizeof REPLY - 1;
      }
      if (length > 0 && write(fd, out, length) < 0) {
        close(fd);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  for (int t = 1; t < threads; ++t) {
    pthread_t id;
    pthread_create(&id, NULL, loop, NULL);
  }
  loop(NULL);
  return 0;
}
