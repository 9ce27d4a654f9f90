// Keys in a PKCS#11 token through libp11 (see pkcs11.h).
#include "pkcs11.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "files.h"

#ifdef BDINFO_HAVE_LIBP11
#include <libp11.h>
#endif

#ifndef BDINFO_P11_KIT_PROXY
// The #ifndef around this lets the build name another default module; open() uses it only when the
// URI has no module-path.
#define BDINFO_P11_KIT_PROXY "p11-kit-proxy.so"
#endif

namespace bdimage {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to this file.
const char kPinVariable[] = "BDINFO_PKCS11_PIN";

namespace {

const char kScheme[] = "pkcs11:";

// Undoes percent-escapes and copies other characters as they are, so "a%3Bb" becomes "a;b".
// Returns false on a cut-off or non-hex escape, leaving *out partly filled.
bool percent_decode(const std::string &text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // The length test comes first so that both digits exist before they are read: "%4" has size 2,
    // and 0 + 2 >= 2 refuses it. Since both are known to be hex digits, std::stoi below cannot
    // throw.
    if (i + 2 >= text.size() + 0 || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    out->push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

// Keeps empty parts: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

}  // namespace

// The 7 is the length of kScheme, and parse_pkcs11_uri cuts off the same count. A text shorter
// than that compares unequal rather than throwing.
bool is_pkcs11_uri(const std::string &text) { return text.compare(0, 7, kScheme) == 0; }

// Fills a local Pkcs11Uri and moves it to *parsed only at the end, so a refused URI leaves the
// caller's object untouched.
bool parse_pkcs11_uri(const std::string &uri, Pkcs11Uri *parsed, std::string *error) {
  if (!is_pkcs11_uri(uri)) {
    *error = "a PKCS#11 URI starts with pkcs11:";
    return false;
  }
  Pkcs11Uri out;
  const std::string rest = uri.substr(7);
  const size_t question = rest.find('?');
  const std::string path = rest.substr(0, question);
  const std::string query = question == std::string::npos ? "" : rest.substr(question + 1);
  // Handles one half of the URI. The text is split before values are decoded, so an escaped
  // separator stays inside its value. An attribute given twice keeps its last value.
  const auto attributes = [&](const std::string &text, char separator, bool in_query) {
    // Without this, split would return one empty part for an absent path or query, and that would
    // be refused for lacking "=". A trailing separator, as in "token=a;", is refused that way.
    if (text.empty()) return true;
    for (const std::string &part : split(text, separator)) {
      const size_t equals = part.find('=');
      const std::string name = part.substr(0, equals);
      std::string value;
      if (equals == std::string::npos || !percent_decode(part.substr(equals + 1), &value)) {
        *error = "the PKCS#11 URI attribute \"" + name + "\" is not of the form name=value";
        return false;
      }
      // Stays null for a name that is unknown in this half, which is then an error; a pin-source
      // before the "?" is thus refused.
      std::string *slot = nullptr;
      if (!in_query) {
        if (name == "token") slot = &out.token;
        if (name == "manufacturer") slot = &out.manufacturer;
        if (name == "serial") slot = &out.serial;
        if (name == "model") slot = &out.model;
        if (name == "object") slot = &out.object;
        if (name == "id") slot = &out.id;
        if (name == "type") {
          if (value != "private") {
            *error = "the PKCS#11 URI names a key of type " + value + "; signing needs private";
            return false;
          }
          continue;
        }
        if (name == "library-description" || name == "library-manufacturer" ||
            name == "library-version" || name == "slot-description" ||
            name == "slot-manufacturer" || name == "slot-id") {
          continue;  // every module and slot is searched anyway
        }
      } else {
        if (name == "pin-value") {
          *error =
              "the PKCS#11 URI holds the PIN (pin-value); give it in a file (pin-source) or in "
              "the environment variable " +
              std::string(kPinVariable) + ", never on the command line";
          return false;
        }
        if (name == "module-path") slot = &out.module_path;
        if (name == "pin-source") slot = &out.pin_source;
        if (name == "module-name") {
          *error = "the PKCS#11 URI attribute module-name is not supported; give module-path";
          return false;
        }
      }
      if (slot == nullptr) {
        *error = "the PKCS#11 URI attribute \"" + name + "\" is not known";
        return false;
      }
      *slot = value;
    }
    return true;
  };
  if (!attributes(path, ';', false) || !attributes(query, '&', true)) return false;
  if (out.pin_source.compare(0, 5, "file:") == 0) {
    out.pin_source = out.pin_source.substr(5);
    if (out.pin_source.compare(0, 2, "//") == 0) out.pin_source = out.pin_source.substr(2);
  }
  // Tests the values, so an empty "object=" counts as not given.
  if (out.object.empty() && out.id.empty()) {
    *error = "the PKCS#11 URI names no key: give object= (its label) or id=";
    return false;
  }
  *parsed = std::move(out);
  return true;
}

#ifdef BDINFO_HAVE_LIBP11

// Holds what open() has acquired so far. The destructor copes with a half-finished open() and
// releases in reverse order: the key and slots depend on the loaded module, and the module on the
// context.
struct TokenKey::State {
  PKCS11_CTX *context = nullptr;
  PKCS11_SLOT *slots = nullptr;
  unsigned int slot_count = 0;
  bool loaded = false;
  EVP_PKEY *key = nullptr;

  ~State() {
    EVP_PKEY_free(key);
    if (slots != nullptr) PKCS11_release_all_slots(context, slots, slot_count);
    if (loaded) PKCS11_CTX_unload(context);
    if (context != nullptr) PKCS11_CTX_free(context);
  }
};

// Defaulted here and not in the header, because the unique_ptr needs the complete State to delete
// it.
TokenKey::TokenKey() = default;
TokenKey::~TokenKey() = default;

namespace {

// An empty URI field matches any token; a field that is set never matches a token lacking that
// string.
bool token_matches(const PKCS11_TOKEN *token, const Pkcs11Uri &uri) {
  const auto same = [](const char *have, const std::string &want) {
    return want.empty() || (have != nullptr && want == have);
  };
  return same(token->label, uri.token) && same(token->manufacturer, uri.manufacturer) &&
         same(token->serialnr, uri.serial) && same(token->model, uri.model);
}

// Names the wanted key for error messages. The id is raw bytes, so only its size is shown, as in
// "object=boot;id (2 bytes)".
std::string describe(const Pkcs11Uri &uri) {
  std::string text;
  if (!uri.object.empty()) text += "object=" + uri.object;
  if (!uri.id.empty())
    text +=
        std::string(text.empty() ? "" : ";") + "id (" + std::to_string(uri.id.size()) + " bytes)";
  return text;
}

}  // namespace

// Works on a local State, so each early return releases what was acquired, and a failed call
// leaves a key opened earlier in place.
bool TokenKey::open(const std::string &text, std::string *error) {
  Pkcs11Uri uri;
  if (!parse_pkcs11_uri(text, &uri, error)) return false;
  bdinfo::Wiped<std::string> pin;
  // A pin-source takes precedence: if its file cannot be read, open() fails without trying the
  // environment.
  if (!uri.pin_source.empty()) {
    if (!read_file(uri.pin_source, &*pin, error)) return false;
    // Drops a single newline, such as an editor adds; other whitespace stays part of the PIN.
    if (!pin->empty() && pin->back() == '\n') pin->pop_back();
  } else if (const char *from_environment = getenv(kPinVariable)) {
    pin->assign(from_environment);
  } else {
    *error =
        std::string("no PIN for the token: give pin-source=FILE in the URI or set ") + kPinVariable;
    return false;
  }
  auto state = std::make_unique<State>();
  state->context = PKCS11_CTX_new();
  if (state->context == nullptr) {
    *error = "cannot set up libp11";
    return false;
  }
  const std::string module = uri.module_path.empty() ? BDINFO_P11_KIT_PROXY : uri.module_path;
  if (PKCS11_CTX_load(state->context, module.c_str()) != 0) {
    *error = "cannot load the PKCS#11 module " + module;
    return false;
  }
  // Set only after a successful load, so that the destructor never unloads a module that was not
  // loaded.
  state->loaded = true;
  if (PKCS11_enumerate_slots(state->context, &state->slots, &state->slot_count) != 0) {
    *error = "the PKCS#11 module " + module + " lists no slots";
    return false;
  }
  PKCS11_SLOT *found = nullptr;
  for (unsigned int i = 0; i < state->slot_count; ++i) {
    PKCS11_SLOT *slot = &state->slots[i];
    if (slot->token == nullptr || !slot->token->initialized || !token_matches(slot->token, uri)) {
      continue;
    }
    // The loop runs on after a match so that an ambiguous URI is refused, not settled by slot
    // order.
    if (found != nullptr) {
      *error = "more than one token matches the PKCS#11 URI; name it with token= or serial=";
      return false;
    }
    found = slot;
  }
  if (found == nullptr) {
    *error = "no token " + (uri.token.empty() ? std::string("matching the URI") : uri.token) +
             " is present (module " + module + ")";
    return false;
  }
  // The 0 asks for a user login, not the security officer's. It must precede the key listing, as a
  // token hides private objects until then.
  if (PKCS11_login(found, 0, pin->c_str()) != 0) {
    *error = "the token " + std::string(found->token->label) +
             " refused the login: a wrong PIN, or the PIN is locked";
    return false;
  }
  PKCS11_KEY *keys = nullptr;
  unsigned int key_count = 0;
  if (PKCS11_enumerate_keys(found->token, &keys, &key_count) != 0) {
    *error = "cannot list the private keys of the token " + std::string(found->token->label);
    return false;
  }
  PKCS11_KEY *match = nullptr;
  for (unsigned int i = 0; i < key_count; ++i) {
    PKCS11_KEY *key = &keys[i];
    const bool label_ok = uri.object.empty() || (key->label != nullptr && uri.object == key->label);
    // Lengths are compared first, so memcmp never reads past the shorter id.
    const bool id_ok = uri.id.empty() || (key->id_len == uri.id.size() &&
                                          memcmp(key->id, uri.id.data(), key->id_len) == 0);
    if (!key->isPrivate || !label_ok || !id_ok) continue;
    if (match != nullptr) {
      *error = "more than one private key of the token matches " + describe(uri);
      return false;
    }
    match = key;
  }
  if (match == nullptr) {
    *error =
        "the token " + std::string(found->token->label) + " holds no private key " + describe(uri);
    return false;
  }
  // Stored in state before the type check, so a key that is not RSA is freed too.
  state->key = PKCS11_get_private_key(match);
  if (state->key == nullptr || EVP_PKEY_base_id(state->key) != EVP_PKEY_RSA) {
    *error = "the key " + describe(uri) + " of the token is not an RSA private key";
    return false;
  }
  state_ = std::move(state);
  return true;
}

// Null until open() has succeeded. The get1 call takes a reference of its own, which the returned
// pointer releases; the token still does the work, so use it only while this TokenKey lives.
bdinfo::RsaPtr TokenKey::rsa() const {
  if (!state_ || state_->key == nullptr) return nullptr;
  return bdinfo::RsaPtr(EVP_PKEY_get1_RSA(state_->key));
}

std::mutex *TokenKey::lock() {
#ifdef BDINFO_LIBP11_SESSION_POOL
  // Null tells the caller that no locking is needed, so check it before dereferencing.
  return nullptr;
#else
  return &lock_;
#endif
}

#else  // no libp11

// Empty, but still defined so that the unique_ptr member can be destroyed.
struct TokenKey::State {};
TokenKey::TokenKey() = default;
TokenKey::~TokenKey() = default;

// The URI is parsed first, so a malformed one gets its own message here too.
bool TokenKey::open(const std::string &text, std::string *error) {
  Pkcs11Uri uri;
  if (!parse_pkcs11_uri(text, &uri, error)) return false;
  *error = "this bdinfo-image was built without libp11: no keys in a token";
  return false;
}

bdinfo::RsaPtr TokenKey::rsa() const { return nullptr; }

std::mutex *TokenKey::lock() { return &lock_; }

#endif

}  // namespace bdimage
