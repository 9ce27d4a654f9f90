// Internal steps of the encoding and cryptography helpers, shared between
// the source files of this directory. Nothing here is exported.
#ifndef BDINFO_CODEC_H
#define BDINFO_CODEC_H

#include "bdinfo.h"

// The value of one hex digit: 0 to 9 for the digits, 10 to 15 for A to F
// and a to f, and 0 for every other character.
int hex_char_value(char c);

#endif  // BDINFO_CODEC_H
