// JSON text for the --json output of both commands (bdinfo's list and
// doctor, bdinfo-image's inspect), and the same escapes for a terminal.
#ifndef BDINFO_TOOLS_JSON_H
#define BDINFO_TOOLS_JSON_H

#include <stddef.h>
#include <stdio.h>

namespace bdtools {

// Writes the `size` bytes at `bytes` to `out` as a JSON string, quotes
// included. The quote and the backslash are escaped; control characters
// (bytes below 0x20, DEL, and the C1 controls U+0080 to U+009F) become
// \u00XX, and other valid UTF-8 sequences are kept as they are. Any other
// byte of 0x80 or above (one that is not part of a valid UTF-8 sequence) also
// becomes \u00XX, so the result is always valid JSON and an invalid byte 0xXX
// reads back as the character U+00XX.
void write_json_string(FILE *out, const char *bytes, size_t size);

// The same for a NUL-terminated text.
void write_json_string(FILE *out, const char *text);

// `text` for a terminal: what write_json_string escapes as \u00XX is
// escaped the same way (so no escape sequence of a record reaches the
// terminal), everything else kept, into `out` of `size` bytes (cut short
// at a whole character and terminated when it does not fit).
void escape_controls(const char *text, char *out, size_t size);

}  // namespace bdtools

#endif  // BDINFO_TOOLS_JSON_H
