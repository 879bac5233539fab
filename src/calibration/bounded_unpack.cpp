#include "calibration/bounded_unpack.h"

#include <algorithm>
#include <cstdint>

namespace sorvanta_comm {
namespace {

// Containers nested deeper than this are refused: the parameter file needs
// five levels, and each level costs the decoder's stack and its allocator.
constexpr std::size_t kMaxDepth = 32;

// Every element of a document takes at least one byte, so no honest count
// or length exceeds the size of the data.
msgpack::unpack_limit limit_for(std::size_t size) {
  return msgpack::unpack_limit(size, size, size, size, size, std::min(size, kMaxDepth));
}

// Walks the document with the library's parser, allocating nothing, and
// applies the same limits the decoder applies. The decoder reserves room for
// every declared element as soon as it meets a container, so a chain of
// nested containers declaring many elements each could otherwise ask for
// far more memory than the data could ever fill before the data runs out.
class CompletenessCheck : public msgpack::null_visitor {
 public:
  explicit CompletenessCheck(const msgpack::unpack_limit& limit) : limit_(limit) {}

  bool visit_str(const char*, std::uint32_t size) {
    if (size > limit_.str()) throw msgpack::str_size_overflow("str size overflow");
    return true;
  }
  bool visit_bin(const char*, std::uint32_t size) {
    if (size > limit_.bin()) throw msgpack::bin_size_overflow("bin size overflow");
    return true;
  }
  bool visit_ext(const char*, std::uint32_t size) {
    if (size > limit_.ext()) throw msgpack::ext_size_overflow("ext size overflow");
    return true;
  }
  bool start_array(std::uint32_t count) {
    if (count > limit_.array()) throw msgpack::array_size_overflow("array size overflow");
    enter();
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool start_map(std::uint32_t count) {
    if (count > limit_.map()) throw msgpack::map_size_overflow("map size overflow");
    enter();
    return true;
  }
  bool end_map() {
    --depth_;
    return true;
  }
  void parse_error(std::size_t, std::size_t) { throw msgpack::parse_error("parse error"); }
  void insufficient_bytes(std::size_t, std::size_t) {
    throw msgpack::insufficient_bytes("insufficient bytes");
  }

 private:
  // The decoder counts the document itself as the first level.
  void enter() {
    if (depth_ > limit_.depth()) throw msgpack::depth_size_overflow("depth size overflow");
    ++depth_;
  }

  msgpack::unpack_limit limit_;
  std::size_t depth_ = 1;
};

}  // namespace

msgpack::object_handle bounded_unpack(const char* data, std::size_t size) {
  const auto limit = limit_for(size);
  CompletenessCheck check(limit);
  std::size_t offset = 0;
  msgpack::parse(data, size, offset, check);
  // The document is complete, so the decoder allocates in proportion to it.
  offset = 0;
  return msgpack::unpack(data, size, offset, nullptr, nullptr, limit);
}

}  // namespace sorvanta_comm
