// A stream buffer straight over a C file handle, without buffering of its
// own: the flash operations already move whole pages or 4 KB blocks, so a
// second copy would only cost memory. The handle stays the caller's.
#pragma once

#include <cstdio>
#include <streambuf>

class FileStreamBuf : public std::streambuf {
 public:
  explicit FileStreamBuf(std::FILE* file) : file(file) {}

 protected:
  std::streamsize xsgetn(char* buffer, std::streamsize count) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int_type overflow(int_type ch) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  std::FILE* file;
};
