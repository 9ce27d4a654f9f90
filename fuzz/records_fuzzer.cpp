// The record parser on arbitrary bytes, against the C library's scan as the
// oracle: the scanning step at every position, bounded over an exact-size
// copy without terminator and unbounded over a terminated copy; then the
// three exported readers on the terminated copy and on the text placed at
// the very end of bdinfo_dec, where nothing behind the text is readable.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "board/format/records.h"

namespace {

// Longer texts add nothing the step can see and make the oracle slow.
constexpr size_t kMaxText = 1024;

struct Reference {
  bool ok = false;
  std::string name, value;
  size_t next = 0;
  bool last = false;
};

// The step as the C library's scan "%s = %[^\n]" defines it, with fields
// large enough for any text, then the rules for names over 64 and values
// over 128 characters (the text ends) and for an advance past the
// terminator (the text ends behind this record).
Reference reference_step(const std::string &terminated, size_t pos, std::vector<char> *name,
                         std::vector<char> *value) {
  Reference r;
  if (pos > terminated.size()) return r;
  const char *at = terminated.c_str() + pos;
  if (sscanf(at, "%s = %[^\n]", name->data(), value->data()) != 2) return r;
  r.name = name->data();
  r.value = value->data();
  if (r.name.size() > BDINFO_NAME_SIZE - 1 || r.value.size() > BDINFO_FIELD_SIZE - 1) return r;
  r.ok = true;
  r.next = pos + static_cast<uint32_t>(r.name.size() + r.value.size() + 4);
  r.last = r.next > pos + strlen(at);
  return r;
}

using Records = std::vector<std::pair<std::string, std::string>>;

void check_step(const char *text, size_t limit, const Reference &want, size_t pos) {
  bdinfo::RecordStep got{};
  const bool ok = bdinfo::scan_record(text, limit, pos, &got);
  if (ok != want.ok) abort();
  if (!ok) return;
  if (std::string(text + got.name, got.name_length) != want.name) abort();
  if (std::string(text + got.value, got.value_length) != want.value) abort();
  if (got.next != want.next || got.last != want.last) abort();
}

// The readers over `text` must give `want`, record for record.
void check_readers(const char *text, const Records &want, int value_size) {
  if (parse_info_list_count(text) != static_cast<int>(want.size())) abort();
  char name[BDINFO_NAME_SIZE];
  char value[BDINFO_FIELD_SIZE];
  for (size_t i = 0; i <= want.size(); ++i) {
    memset(name, '#', sizeof name);
    memset(value, '#', sizeof value);
    const int result = parse_info_get_n(text, BDINFO_FIELD_SIZE, static_cast<int>(i), name, value);
    if (i == want.size()) {
      // Past the last record: -1 and both buffers untouched.
      if (result != -1 || name[0] != '#' || value[0] != '#') abort();
      break;
    }
    if (result != 0 || want[i].first != name || want[i].second != value) abort();
  }
  if (parse_info_get_n(text, BDINFO_FIELD_SIZE, -1, name, value) != -1) abort();

  // Lookups by name find the first record of that name, with the bounded,
  // zero-padding copy; an absent name leaves the buffer untouched.
  for (size_t i = 0; i < want.size() && i < 8; ++i) {
    size_t first = 0;
    while (want[first].first != want[i].first) ++first;
    const std::string &expected = want[first].second;
    std::vector<char> out(static_cast<size_t>(value_size) + 1, '#');
    if (parse_info_get(text, want[i].first.c_str(), out.data(), value_size) != 0) abort();
    const auto bound = static_cast<size_t>(value_size);
    std::string padded = expected.substr(0, bound);
    padded.resize(bound, '\0');
    if (memcmp(out.data(), padded.data(), bound) != 0) abort();
    if (out[static_cast<size_t>(value_size)] != '#') abort();  // nothing written past the bound
  }
  char untouched = '#';
  if (parse_info_get(text, "\x01no such record", &untouched, 1) != -1 || untouched != '#') {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxText) return 0;
  // c_str() adds the terminator.
  const std::string terminated(reinterpret_cast<const char *>(data), size);
  std::vector<char> name(size + 1), value(size + 1);

  // An exact-size copy: the bound is the only end, and reading at or past
  // it is a heap overflow.
  char *exact = static_cast<char *>(malloc(size ? size : 1));
  memcpy(exact, data, size);
  for (size_t pos = 0; pos <= size; ++pos) {
    const Reference want = reference_step(terminated, pos, &name, &value);
    check_step(exact, size, want, pos);
    check_step(terminated.c_str(), bdinfo::kUnboundedText, want, pos);
  }
  free(exact);

  Records want;
  for (size_t pos = 0;;) {
    const Reference r = reference_step(terminated, pos, &name, &value);
    if (!r.ok) break;
    want.emplace_back(r.name, r.value);
    if (r.last) break;
    pos = r.next;
  }
  const int value_size = static_cast<int>(size % (BDINFO_FIELD_SIZE + 2));
  check_readers(terminated.c_str(), want, value_size);

  // Ending at the end of the payload in bdinfo_dec (bytes that read as a
  // record right behind it), and, when it fits the bytes behind the
  // payload, at the end of bdinfo_dec: the text has no terminator behind
  // it, and the readers must stop at the payload's or the buffer's end and
  // read the same records. (An empty text there would start past its end:
  // not a text.)
  if (size == 0) return 0;
  auto *dec = reinterpret_cast<char *>(bdinfo_dec);
  const size_t payload_end = 4 + BDINFO_PAYLOAD_SIZE;
  if (size <= BDINFO_PAYLOAD_SIZE) {
    char *end = dec + payload_end - size;
    memcpy(dec + payload_end, "\nx = 1\n", 7);
    memcpy(end, data, size);
    check_readers(end, want, value_size);
    memset(end, 0, size + 7);
  }
  if (size <= BDINFO_SIZE - payload_end) {
    char *tail = dec + BDINFO_SIZE - size;
    memcpy(tail, data, size);
    check_readers(tail, want, value_size);
    memset(tail, 0, size);
  }
  return 0;
}
