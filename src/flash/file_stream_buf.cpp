/*
 * Forwards stream reads, writes and seeks straight to a C file handle, so the position kept by
 * stdio is the only one. No get or put area is set up, which is why both the single-character and
 * the bulk hooks have to reach stdio themselves. Failures come back as short counts, eof or
 * position -1, and the stream on top turns them into its state bits.
 */
#include "flash/file_stream_buf.h"

std::streamsize FileStreamBuf::xsgetn(char* buffer, std::streamsize count) {
  if (count <= 0) return 0;
  return static_cast<std::streamsize>(std::fread(buffer, 1, static_cast<std::size_t>(count), file));
}

// Peeks one character: read it and push it back, so the next get sees it again.
FileStreamBuf::int_type FileStreamBuf::underflow() {
  const int ch = std::fgetc(file);
  if (ch == EOF) return traits_type::eof();
  std::ungetc(ch, file);
  // Going through char keeps byte 0xFF apart from eof: it comes back as 255, not -1.
  return traits_type::to_int_type(static_cast<char>(ch));
}

// Overridden because the base version advances a get pointer, and there is no get area here.
FileStreamBuf::int_type FileStreamBuf::uflow() {
  const int ch = std::fgetc(file);
  if (ch == EOF) return traits_type::eof();
  return traits_type::to_int_type(static_cast<char>(ch));
}

std::streamsize FileStreamBuf::xsputn(const char* data, std::streamsize count) {
  if (count <= 0) return 0;
  return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(count), file));
}

FileStreamBuf::int_type FileStreamBuf::overflow(int_type ch) {
  // An eof argument carries no character to store; not_eof turns it into a value that means
  // success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (std::fputc(traits_type::to_char_type(ch), file) == EOF) return traits_type::eof();
  return ch;
}

// Seeking lets the flash operations size an input stream the same way for
// files as for memory.
FileStreamBuf::pos_type FileStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                               std::ios_base::openmode) {
  const int whence = direction == std::ios_base::beg   ? SEEK_SET
                     : direction == std::ios_base::cur ? SEEK_CUR
                                                       : SEEK_END;
  if (std::fseek(file, static_cast<long>(offset), whence) != 0) return pos_type(off_type(-1));
  const long position = std::ftell(file);
  if (position < 0) return pos_type(off_type(-1));
  return pos_type(static_cast<off_type>(position));
}

FileStreamBuf::pos_type FileStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}
