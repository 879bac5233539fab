/* The sensor of the sample-time benchmark: a pseudo-terminal that receives
 * one binary frame (FF FF, count, values; the first value numbers the frame)
 * at a time, each on its own schedule.
 *
 *     timestamp_writer RATE CHANNELS FRAMES STAMPS_FILE [PAUSE_AT PAUSE_S [JITTER_S]]
 *
 * Prints the terminal's path, waits for a line on stdin (the reader is
 * ready), then writes frame k at start + k / RATE (plus PAUSE_S from frame
 * PAUSE_AT on, plus a random delay of up to JITTER_S), sleeping until then,
 * and stores the CLOCK_MONOTONIC time after each write (seconds, double) in
 * STAMPS_FILE. Prints "done" and waits for another line before it closes the
 * terminal. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "pty_writer.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void sleep_until(double when) {
  struct timespec t;
  t.tv_sec = (time_t)when;
  t.tv_nsec = (long)((when - (double)t.tv_sec) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
  }
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7 && argc != 8) {
    fprintf(stderr, "usage: timestamp_writer RATE CHANNELS FRAMES STAMPS_FILE [PAUSE_AT PAUSE_S [JITTER_S]]\n");
    return 2;
  }
  const double rate = atof(argv[1]);
  const int channels = atoi(argv[2]);
  const long frames = atol(argv[3]);
  const long pause_at = argc >= 7 ? atol(argv[5]) : -1;
  const double pause = argc >= 7 ? atof(argv[6]) : 0.0;
  const double jitter = argc == 8 ? atof(argv[7]) : 0.0;
  int slave = -1;
  const int master = open_writer_pty(&slave);
  if (master < 0) return 1;
  char line[64];

  const size_t frame_bytes = 4 + 2 * (size_t)channels;
  uint8_t* frame = malloc(frame_bytes);
  double* stamps = malloc(sizeof(double) * (size_t)frames);
  frame[0] = 0xFF;
  frame[1] = 0xFF;
  frame[2] = (uint8_t)channels;
  frame[3] = (uint8_t)(channels >> 8);
  for (int c = 1; c < channels; ++c) {
    frame[4 + 2 * c] = (uint8_t)(1000 + c);
    frame[5 + 2 * c] = (uint8_t)((1000 + c) >> 8);
  }
  srand(1);
  const double start = now() + 0.05;
  for (long k = 0; k < frames; ++k) {
    double when = start + (double)k / rate;
    if (pause_at >= 0 && k >= pause_at) when += pause;
    if (jitter > 0) when += jitter * ((double)rand() / RAND_MAX);
    sleep_until(when);
    frame[4] = (uint8_t)k;
    frame[5] = (uint8_t)(k >> 8);
    for (size_t done = 0; done < frame_bytes;) {
      const ssize_t n = write(master, frame + done, frame_bytes - done);
      if (n <= 0) return 1;
      done += (size_t)n;
    }
    stamps[k] = now();
  }
  FILE* out = fopen(argv[4], "wb");
  fwrite(stamps, sizeof(double), (size_t)frames, out);
  fclose(out);
  printf("done\n");
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) return 0; /* keep the terminal until told */
  close(slave);
  close(master);
  return 0;
}
