// Decoding one MessagePack document from untrusted bytes without letting a
// few bytes that declare huge or deeply nested containers exhaust memory.
#pragma once

#include <cstddef>

#include <msgpack.hpp>

namespace sorvanta_comm {

// Decodes the first document in `data` (later bytes are ignored). Malformed
// or truncated data raises the library's own parse_error or
// insufficient_bytes; a declared size that the data cannot hold raises one of
// the library's size_overflow errors, and so do containers nested more than
// 32 deep. Nothing is allocated for a container
// until the whole document is known to be present.
msgpack::object_handle bounded_unpack(const char* data, std::size_t size);

}  // namespace sorvanta_comm
