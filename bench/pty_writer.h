/* The start of a benchmark's writer process: a pseudo-terminal in raw mode
 * whose path is printed, opened once from its slave side too (so that the
 * master sees no EIO when the reader closes it), then a wait for a line on
 * stdin (the reader is ready). Returns the master, or -1. */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

static int open_writer_pty(int* slave_out) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) || unlockpt(master)) return -1;
  const char* path = ptsname(master);
  const int slave = open(path, O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  tcgetattr(master, &raw);
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  printf("%s\n", path);
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) return -1;
  *slave_out = slave;
  return master;
}
