// The provisioning set's table (see provision_set.h) and the reading of its
// values.
#include "provision_set.h"

#include <stdlib.h>
#include <string.h>

#include "bdinfo.h"
#include "files.h"

namespace bdimage {
namespace {

constexpr bool same(const char *a, const char *b) {
  return *a == *b && (*a == '\0' || same(a + 1, b + 1));
}

constexpr size_t length_of(const char *name) {
  for (const SetFile &file : kSetFiles) {
    if (same(file.name, name)) return file.length;
  }
  return 0;
}

// The library exports the public keys as arrays of their length and a
// terminator.
static_assert(length_of("rsa_pub.pem") + 1 == sizeof RSA_PUB, "rsa_pub.pem");
static_assert(length_of("new_rsa_pub.pem") + 1 == sizeof NEW_RSA_PUB, "new_rsa_pub.pem");
static_assert(length_of("rsa_sign_pub.pem") + 1 == sizeof RSA_SIGN_PUB, "rsa_sign_pub.pem");

}  // namespace

const SetFile &set_file(const char *name) {
  for (const SetFile &file : kSetFiles) {
    if (strcmp(file.name, name) == 0) return file;
  }
  abort();  // a name outside the table is a fault of the caller's code
}

bool set_char_allowed(SetForm form, unsigned char c) {
  if (form == SetForm::ALNUM) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  return c >= 0x20 && c <= 0x7E;
}

bool read_set_value(const std::string &dir, const SetFile &file, std::string *value,
                    std::string *error) {
  const std::string path = dir + "/" + file.name;
  if (!read_file(path, value, error)) return false;
  if (value->size() == file.length + 1 && value->back() == '\n') value->pop_back();
  if (value->size() != file.length) {
    *error = path + " must hold " + std::to_string(file.length) + " characters";
    return false;
  }
  for (const char c : *value) {
    if (!set_char_allowed(file.form, static_cast<unsigned char>(c))) {
      *error = path + (file.form == SetForm::ALNUM ? " must hold ASCII letters and digits only"
                                                   : " must hold printable ASCII characters only");
      return false;
    }
  }
  return true;
}

}  // namespace bdimage
