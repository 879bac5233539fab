/* The floor of the capture benchmark: a minimal C reader with the capture's
 * wake-up pattern. It sleeps PERIOD_MS, then reads the terminal until it is
 * empty and decodes the binary frames from memory, and again, until a line
 * arrives on stdin (or SECONDS passed, when nothing reads stdin).
 *
 *     c_reader PORT PERIOD_MS SECONDS OUT_FILE [CONSUMER_MS]
 *
 * Without CONSUMER_MS (or with 0) one thread does everything and writes each
 * frame as it decodes it. With it, as the capture and its consumer: the
 * reader thread stores each frame's values and decode time in a shared store
 * under a mutex, and a consumer thread wakes every CONSUMER_MS, takes what
 * the store holds (a copy, as a batch) and writes it.
 *
 * Writes one (frame number, decode time) pair of doubles per frame to
 * OUT_FILE, a drain's or a batch's at a time, and prints "cpu SECONDS record
 * SECONDS": the process's user + system time from "ready" to the end, every
 * thread's, less the time spent writing those pairs (the benchmark's record,
 * thread CPU time around it), and that time, as the benchmark counts the
 * capture's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

static double cpu(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + (double)usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

static double thread_cpu(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The benchmark's record: (frame number, decode time) pairs, written a batch
 * at a time by one thread; `spent` sums the thread CPU time that took. */
struct record {
  FILE* out;
  double* pairs;
  size_t count, room;
  double spent;
};

static void* grow(void* p, size_t bytes);

static void note(struct record* r, double frame, double t) {
  if (r->count == r->room) {
    r->room = r->room ? r->room * 2 : 1024;
    r->pairs = grow(r->pairs, r->room * 2 * sizeof(double));
  }
  r->pairs[2 * r->count] = frame;
  r->pairs[2 * r->count + 1] = t;
  ++r->count;
}

static void write_record(struct record* r, double started) {
  fwrite(r->pairs, 2 * sizeof(double), r->count, r->out);
  r->count = 0;
  r->spent += thread_cpu() - started;
}

static void pause_for(double seconds) {
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
}

/* Frames decoded and not yet taken by the consumer: values row by row. */
struct store {
  pthread_mutex_t mutex;
  uint16_t* values;
  double* times;
  size_t frames, room, width;
  int stopping;
};

static void* grow(void* p, size_t bytes) {
  void* q = realloc(p, bytes);
  if (!q) {
    perror("c_reader");
    exit(1);
  }
  return q;
}

static void store_frame(struct store* s, const uint8_t* values, size_t count, double t) {
  pthread_mutex_lock(&s->mutex);
  if (s->frames == s->room || count != s->width) {
    if (count != s->width) s->frames = 0; /* the bench's frames have one width */
    s->width = count;
    s->room = s->room ? s->room * 2 : 256;
    s->values = grow(s->values, s->room * count * sizeof(uint16_t));
    s->times = grow(s->times, s->room * sizeof(double));
  }
  memcpy(s->values + s->frames * count, values, count * sizeof(uint16_t));
  s->times[s->frames++] = t;
  pthread_mutex_unlock(&s->mutex);
}

struct consumer {
  struct store* store;
  double period;
  struct record* record;
};

static void* consume(void* arg) {
  struct consumer* c = arg;
  struct store* s = c->store;
  uint16_t* values = NULL;
  double* times = NULL;
  size_t room = 0;
  for (;;) {
    pause_for(c->period);
    pthread_mutex_lock(&s->mutex);
    const int last = s->stopping;
    const size_t frames = s->frames, width = s->width;
    if (frames > room) {
      room = s->room;
      values = grow(values, room * width * sizeof(uint16_t));
      times = grow(times, room * sizeof(double));
    }
    memcpy(values, s->values, frames * width * sizeof(uint16_t));
    memcpy(times, s->times, frames * sizeof(double));
    s->frames = 0;
    pthread_mutex_unlock(&s->mutex);
    const double started = thread_cpu();
    for (size_t k = 0; k < frames; ++k) note(c->record, (double)values[k * width], times[k]);
    write_record(c->record, started);
    if (last) break;
  }
  free(values);
  free(times);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: c_reader PORT PERIOD_MS SECONDS OUT_FILE [CONSUMER_MS]\n");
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
  const double consumer_period = argc == 6 ? atof(argv[5]) * 1e-3 : 0.0;
  FILE* out = fopen(argv[4], "wb");
  static uint8_t buffer[1 << 20];
  size_t have = 0;
  struct store store = {PTHREAD_MUTEX_INITIALIZER, NULL, NULL, 0, 0, 0, 0};
  struct record record = {out, NULL, 0, 0, 0.0};   /* the consumer thread's */
  struct record drained = {out, NULL, 0, 0, 0.0};  /* one thread's */
  struct consumer consumer = {&store, consumer_period, &record};
  pthread_t consumer_thread;
  printf("ready\n");
  fflush(stdout);
  const double start_cpu = cpu();
  if (consumer_period > 0 && pthread_create(&consumer_thread, NULL, consume, &consumer) != 0) return 1;
  for (;;) {
    struct pollfd told = {0, POLLIN, 0};
    if (poll(&told, 1, 0) > 0 || now() > end) break;
    pause_for(period);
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
      if (consumer_period > 0) {
        store_frame(&store, buffer + at + 4, count, t);
      } else {
        note(&drained, (double)(buffer[at + 4] | (buffer[at + 5] << 8)), t);
      }
      at += 4 + 2 * count;
    }
    if (drained.count != 0) write_record(&drained, thread_cpu());
    memmove(buffer, buffer + at, have - at);
    have -= at;
  }
  if (consumer_period > 0) {
    pthread_mutex_lock(&store.mutex);
    store.stopping = 1;
    pthread_mutex_unlock(&store.mutex);
    pthread_join(consumer_thread, NULL);
  }
  const double used = cpu() - start_cpu;
  fclose(out);
  free(store.values);
  free(store.times);
  free(record.pairs);
  free(drained.pairs);
  const double spent = record.spent + drained.spent;
  printf("cpu %.6f record %.6f\n", used - spent, spent);
  return 0;
}
