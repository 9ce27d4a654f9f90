// An output buffer of an exact size followed by a guard zone, both filled
// with a marker byte, to see what a call wrote and that it wrote no further.
#ifndef BDINFO_TEST_CODEC_BUFFER_H
#define BDINFO_TEST_CODEC_BUFFER_H

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

namespace bdtest {

class Buffer {
 public:
  static constexpr unsigned char kMarker = 0xA5;
  static constexpr size_t kGuard = 16;

  explicit Buffer(size_t size) : size_(size), bytes_(size + kGuard, kMarker) {}

  unsigned char *data() { return bytes_.data(); }
  char *chars() { return reinterpret_cast<char *>(bytes_.data()); }
  // The first n bytes.
  std::vector<unsigned char> head(size_t n) const {
    return {bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  // The text up to the first terminator (bounded by the whole buffer).
  std::string text() const {
    const char *p = reinterpret_cast<const char *>(bytes_.data());
    return std::string(p, strnlen(p, bytes_.size()));
  }
  // True when no byte from `from` on (the guard zone included) was written.
  bool untouched_from(size_t from) const {
    for (size_t i = from; i < bytes_.size(); ++i)
      if (bytes_[i] != kMarker) return false;
    return true;
  }
  bool guard_intact() const { return untouched_from(size_); }

 private:
  size_t size_;
  std::vector<unsigned char> bytes_;
};

// Bytes from hex text, for vectors written as data.
inline std::vector<unsigned char> from_hex(const std::string &hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<unsigned char> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

}  // namespace bdtest

#endif  // BDINFO_TEST_CODEC_BUFFER_H
