/* The floor of the capture benchmark: a minimal C reader with the capture's
 * wake-up pattern. It sleeps PERIOD_MS, then reads the terminal until it is
 * empty and decodes the binary frames from memory, and again, until a line
 * arrives on stdin (or SECONDS passed, when nothing reads stdin).
 *
 *     c_reader PORT PERIOD_MS SECONDS OUT_FILE
 *
 * Writes one (frame number, decode time) pair of doubles per frame to
 * OUT_FILE and prints "cpu SECONDS" (its own user + system time). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: c_reader PORT PERIOD_MS SECONDS OUT_FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 1;
  struct termios raw;
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  const double period = atof(argv[2]) * 1e-3;
  const double end = now() + atof(argv[3]);
  FILE* out = fopen(argv[4], "wb");
  static uint8_t buffer[1 << 20];
  size_t have = 0;
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    struct pollfd told = {0, POLLIN, 0};
    if (poll(&told, 1, 0) > 0 || now() > end) break;
    struct timespec pause = {(time_t)period, (long)((period - (double)(time_t)period) * 1e9)};
    nanosleep(&pause, NULL);
    ssize_t n;
    while (have < sizeof buffer && (n = read(fd, buffer + have, sizeof buffer - have)) > 0) {
      have += (size_t)n;
    }
    const double t = now();
    size_t at = 0;
    while (have - at >= 4) {
      if (buffer[at] != 0xFF || buffer[at + 1] != 0xFF) {
        ++at;
        continue;
      }
      const size_t count = (size_t)buffer[at + 2] | ((size_t)buffer[at + 3] << 8);
      if (have - at < 4 + 2 * count) break;
      const double pair[2] = {(double)(buffer[at + 4] | (buffer[at + 5] << 8)), t};
      fwrite(pair, sizeof pair, 1, out);
      at += 4 + 2 * count;
    }
    memmove(buffer, buffer + at, have - at);
    have -= at;
  }
  fclose(out);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("cpu %.6f\n", (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 +
                           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6);
  return 0;
}
