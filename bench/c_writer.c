/* The sensor of the capture benchmark: a pseudo-terminal that receives
 * binary frames (FF FF, count, values; the first value numbers the frame) on
 * a fixed schedule.
 *
 *     c_writer RATE CHANNELS SECONDS STAMPS_FILE
 *
 * Prints the terminal's path, waits for a line on stdin (the reader is
 * ready), then every millisecond writes the frames due by then with one
 * blocking write, and stores each frame's completion time (CLOCK_MONOTONIC
 * seconds, double) in STAMPS_FILE. A reader that lets the terminal fill shows
 * here as a late write. At the end it prints "lateness P50 P99 MAX" (ms of
 * the writes' completion after their schedule), "blocked P50 P99 MAX" (ms
 * spent inside the writes: the reader's share of the lateness, without the
 * writer's own wake-up delays) and the count of frames. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "pty_writer.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: c_writer RATE CHANNELS SECONDS STAMPS_FILE\n");
    return 2;
  }
  const double rate = atof(argv[1]);
  const int channels = atoi(argv[2]);
  const double seconds = atof(argv[3]);
  int slave = -1;
  const int master = open_writer_pty(&slave);
  if (master < 0) return 1;
  char line[64];

  const long total = (long)(rate * seconds);
  const size_t frame_bytes = 4 + 2 * (size_t)channels;
  uint8_t* block = malloc(frame_bytes * (size_t)(rate / 1000.0 + 2) + frame_bytes);
  double* stamps = malloc(sizeof(double) * (size_t)(total + 1));
  double* late = malloc(sizeof(double) * (size_t)(seconds * 1000.0 + 2));
  double* blocked = malloc(sizeof(double) * (size_t)(seconds * 1000.0 + 2));
  long sent = 0, ticks = 0;
  const double start = now() + 0.01;
  while (sent < total) {
    const double tick = start + (double)ticks * 1e-3;
    double t = now();
    if (t < tick) {
      struct timespec pause = {0, (long)((tick - t) * 1e9)};
      nanosleep(&pause, NULL);
    }
    long due = (long)((double)(ticks + 1) * rate / 1000.0);
    if (due > total) due = total;
    size_t used = 0;
    for (long k = sent; k < due; ++k) {
      uint8_t* f = block + used;
      f[0] = 0xFF;
      f[1] = 0xFF;
      f[2] = (uint8_t)channels;
      f[3] = (uint8_t)(channels >> 8);
      f[4] = (uint8_t)k;
      f[5] = (uint8_t)(k >> 8);
      for (int c = 1; c < channels; ++c) {
        f[4 + 2 * c] = (uint8_t)(1000 + c);
        f[5 + 2 * c] = (uint8_t)((1000 + c) >> 8);
      }
      used += frame_bytes;
    }
    const double begun = now();
    for (size_t done = 0; done < used;) {
      const ssize_t n = write(master, block + done, used - done);
      if (n <= 0) return 1;
      done += (size_t)n;
    }
    t = now();
    for (long k = sent; k < due; ++k) stamps[k] = t;
    late[ticks] = due > sent ? (t - tick) * 1e3 : 0.0;
    blocked[ticks] = due > sent ? (t - begun) * 1e3 : 0.0;
    sent = due;
    ++ticks;
  }
  FILE* out = fopen(argv[4], "wb");
  fwrite(stamps, sizeof(double), (size_t)total, out);
  fclose(out);
  qsort(late, (size_t)ticks, sizeof(double), compare);
  qsort(blocked, (size_t)ticks, sizeof(double), compare);
  printf("lateness %.3f %.3f %.3f\n", late[ticks / 2], late[(long)(ticks * 0.99)], late[ticks - 1]);
  printf("blocked %.3f %.3f %.3f\n", blocked[ticks / 2], blocked[(long)(ticks * 0.99)],
         blocked[ticks - 1]);
  printf("frames %ld\n", total);
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) return 0; /* keep the terminal until told */
  close(slave);
  close(master);
  return 0;
}
