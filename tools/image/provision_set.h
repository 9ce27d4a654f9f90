// The files of a provisioning set, as provision/set.def states them: what
// keygen writes, load_keys reads and the configure step checks.
#ifndef BDINFO_PROVISION_SET_H
#define BDINFO_PROVISION_SET_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace bdimage {

// The enumerators are spelled as the rows of set.def spell them.
enum class SetRole {
  SETTING,  // in the set's directory, compiled into the library
  PRIVATE,  // the factory's only
};

enum class SetForm { PKCS1_PUBLIC, SPKI_PUBLIC, PRIVATE_KEY, ALNUM, PRINTABLE };

struct SetFile {
  const char *name;
  SetRole role;
  SetForm form;
  size_t length;  // of a public key or a value; 0: any
  int bits;       // of an RSA key, else 0
  mode_t mode;
  const char *private_half;  // of a public key, else ""
};

// One object for the whole program (set_file returns rows of it).
inline constexpr SetFile kSetFiles[] = {
#define BDINFO_SET_FILE(name, role, form, length, bits, mode, private_half) \
  {name, SetRole::role, SetForm::form, length, bits, mode, private_half},
#include "set.def"
#undef BDINFO_SET_FILE
};

// The row of the file `name`, which must be one of the table's.
const SetFile &set_file(const char *name);

// Whether `c` may stand in a value of `form` (ALNUM or PRINTABLE).
bool set_char_allowed(SetForm form, unsigned char c);

// Reads the value of the setting `file` from `dir`: its characters, one
// final newline dropped, of the file's length and form. False with a
// message naming the file.
bool read_set_value(const std::string &dir, const SetFile &file, std::string *value,
                    std::string *error);

}  // namespace bdimage

#endif  // BDINFO_PROVISION_SET_H
