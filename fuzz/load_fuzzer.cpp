// The whole load and every board operation on arbitrary images. The target
// makes an authentic image of the input's record text with the build's
// development set (passphrases and private keys), as the factory would, so
// that the input reaches decryption and parsing through the real
// authentication; or it hands the input over as a raw image, which must not
// load, and runs the loader's decryption and the record scan on that raw
// buffer directly. The library's absolute platform paths are
// mapped into a private directory at the link boundary of this binary
// (--wrap=fopen,access,open), and its log lines are captured (--wrap=syslog)
// and held to the set the library may log.
//
// Input: byte 0 the image form, byte 1 the operation and platform, bytes 2
// to 7 the plain mac field, the rest the record text.
#include <fcntl.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/format/loader.h"
#include "board/format/records.h"

namespace layout = bdinfo::layout;

extern "C" FILE *__real_fopen(const char *path, const char *mode);  // NOLINT
extern "C" int __real_access(const char *path, int how);            // NOLINT
extern "C" int __real_open(const char *path, int flags, ...);       // NOLINT

namespace {

std::string g_root;
std::vector<std::string> g_log;

// The platform paths of the library, inside g_root. Every other path (the
// fuzzer's own corpus files, for instance) is left alone.
std::string mapped(const char *path) {
  static const char *const kPaths[] = {"/proc/mtd",        "/proc/sys/dev/flash_uuid",
                                       "/etc/rom_release", "/rom/etc/rom_develop",
                                       "/etc/rom_dbg",     "/tmp/rom_dbg"};
  if (path == nullptr || g_root.empty()) return std::string();
  for (const char *known : kPaths) {
    if (strcmp(path, known) == 0) return g_root + path;
  }
  if (strncmp(path, "/dev/mtd", 8) == 0) return g_root + path;
  if (strcmp(path, "bdinfo") == 0) return g_root + "/bdinfo";
  return std::string();
}

}  // namespace

extern "C" FILE *__wrap_fopen(const char *path, const char *mode) {  // NOLINT
  const std::string to = mapped(path);
  return __real_fopen(to.empty() ? path : to.c_str(), mode);
}

extern "C" int __wrap_access(const char *path, int how) {  // NOLINT
  const std::string to = mapped(path);
  return __real_access(to.empty() ? path : to.c_str(), how);
}

extern "C" int __wrap_open(const char *path, int flags, ...) {  // NOLINT
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
  }
  const std::string to = mapped(path);
  return __real_open(to.empty() ? path : to.c_str(), flags, mode);
}

extern "C" void __wrap_syslog(int priority, const char *format, ...) {  // NOLINT
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  if (priority != LOG_ERR) abort();
  g_log.emplace_back(line);
}

namespace {

constexpr size_t kHead = 8;
// Longer texts reach nothing new: records end at 64 + 128 + 4 bytes each.
constexpr size_t kMaxText = 8192;

namespace loader = bdinfo::loader;

// The payload keys of the build and the development set's private keys,
// made once.
struct Factory {
  loader::AesKey aes{};
  loader::DesKey des{};
  bdinfo::RsaPtr v1;
  bdinfo::RsaPtr v2;
} g_factory;

bdinfo::RsaPtr read_private_key(const std::string &path) {
  FILE *f = __real_fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  bdinfo::RsaPtr key(PEM_read_RSAPrivateKey(f, nullptr, nullptr, const_cast<char *>("")));
  fclose(f);
  if (!key) abort();
  return key;
}

void init_factory() {
  loader::derive_aes_key(bdinfo::provision::key_passphrase,
                         sizeof bdinfo::provision::key_passphrase, bdinfo::provision::iv_passphrase,
                         sizeof bdinfo::provision::iv_passphrase, &g_factory.aes);
  (void)loader::derive_des_key(reinterpret_cast<const char *>(bdinfo::provision::des_passphrase),
                               &g_factory.des);
  const std::string dir = BDINFO_FUZZ_KEYS_DIR;
  g_factory.v1 = read_private_key(dir + "/rsa_priv.pem");
  g_factory.v2 = read_private_key(dir + "/new_rsa_priv.pem");
}

// The payload `plain` (the whole field) encrypted into `image` and the
// image authenticated, as the factory makes it.
void make_authentic(int version, const unsigned char *plain, unsigned char *image) {
  unsigned char *payload = image + layout::kPayloadOffset;
  if (version == 2) {
    loader::aes_payload(g_factory.aes, plain, payload, true);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    loader::signed_digest(image, digest);
    unsigned int length = 0;
    if (RSA_sign(NID_sha256, digest, sizeof digest, image + layout::kSignatureOffset, &length,
                 g_factory.v2.get()) != 1) {
      abort();
    }
  } else {
    loader::des_payload(g_factory.des, plain, payload, true);
    unsigned char digest[MD5_DIGEST_LENGTH];
    loader::md5_digest(image, digest);
    if (RSA_private_encrypt(sizeof digest, digest, image + layout::kMd5BlockOffset,
                            g_factory.v1.get(),
                            RSA_PKCS1_PADDING) != static_cast<int>(layout::kMd5BlockSize)) {
      abort();
    }
  }
}

// The loader's steps on a raw buffer of any content: neither check takes it
// as authentic, and its payload decrypted either way scans within the
// payload's bound, finding what the byte-wise step finds.
void raw_steps(const unsigned char *image) {
  bdinfo::RsaPtr v2 = loader::read_spki_public_key(NEW_RSA_PUB, sizeof NEW_RSA_PUB - 1);
  bdinfo::RsaPtr v1 = loader::read_pkcs1_public_key(RSA_PUB, sizeof RSA_PUB - 1);
  if (!v1 || !v2) abort();
  if (loader::verify_signature(image, v2.get()) == loader::Verdict::kAuthentic) abort();
  if (loader::verify_md5_block(image, v1.get()) == loader::Verdict::kAuthentic) abort();
  static unsigned char plain[layout::kPayloadSize];
  for (int version = 1; version <= 2; ++version) {
    if (version == 2) {
      loader::aes_payload(g_factory.aes, image + layout::kPayloadOffset, plain, false);
    } else {
      loader::des_payload(g_factory.des, image + layout::kPayloadOffset, plain, false);
    }
    const char *text = reinterpret_cast<const char *>(plain);
    int steps = 0;
    bdinfo::RecordStep step;
    for (size_t pos = 0; bdinfo::scan_record_bytewise(text, sizeof plain, pos, &step); ++steps) {
      if (step.next > sizeof plain && !step.last) abort();
      if (step.last) {
        ++steps;
        break;
      }
      pos = step.next;
    }
    if (bdinfo::count_records(text, sizeof plain) != steps) abort();
  }
}

void write_file(const std::string &path, const void *data, size_t size) {
  FILE *f = __real_fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

std::vector<unsigned char> read_image() {
  std::vector<unsigned char> bytes(BDINFO_SIZE + 1);
  FILE *f = __real_fopen((g_root + "/bdinfo").c_str(), "rb");
  if (f == nullptr) abort();
  bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
  fclose(f);
  return bytes;
}

void set_marker(const char *path, bool present) {
  const std::string at = g_root + path;
  if (present) {
    write_file(at, "", 0);
  } else {
    unlink(at.c_str());
  }
}

// Lines the library may log.
bool allowed(const std::string &line) {
  static const char *const kTexts[] = {"read from bdinfo failed\n", "error\n",
                                       "sign check error\n",        "md5 check error\n",
                                       "BIO new mem failed\n",      "get public key error\n",
                                       "rsa verify error\n",        "decrypt error\n",
                                       "mac addr error\n",          "write to bdinfo error\n",
                                       "write to bdinfo failed\n"};
  if (line.compare(0, 7, "bdinfo:") != 0) return false;
  const size_t close = line.find(')');
  if (close == std::string::npos) return false;
  const std::string text = line.substr(close + 1);
  for (const char *known : kTexts) {
    if (text == known) return true;
  }
  return false;
}

// The record text of the last load as the board operations see it: the
// decrypted payload and nothing behind it (a terminated copy, so that the
// exported parsers stop at the payload's end too).
const char *records() {
  static char text[layout::kPayloadSize + 1];
  memcpy(text, bdinfo_dec + layout::kPayloadOffset, layout::kPayloadSize);
  text[layout::kPayloadSize] = '\0';
  return text;
}

// The flash identifier binding by its rules, on the loaded records.
int reference_check_uuid(const std::string &uuid) {
  if (uuid.size() < 8) return -1;
  char f[BDINFO_FIELD_SIZE] = {};
  if (parse_info_get(records(), "fuuid", f, sizeof f) != 0) return -1;
  char u[BDINFO_FIELD_SIZE] = {};
  memcpy(u, uuid.data(), std::min(uuid.size(), sizeof u - 1));
  std::string b = std::string(u, 11) + std::string(u + 13, 14) + "FF";
  b = b.c_str();  // cut at a zero byte copied from behind a short identifier
  std::string c;
  if (uuid.size() > 68) c = std::string(u, 5) + std::string(u + 25, 14) + std::string(u + 57, 12);
  const size_t length = strnlen(f, sizeof f);
  const std::string *const candidates[] = {&uuid, &b, &c};
  for (const std::string *candidate : candidates) {
    if (strncmp(f, candidate->c_str(), length) == 0) return 0;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char root[] = "/tmp/bdinfo-fuzz-XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  g_root = root;
  for (const char *dir :
       {"/proc", "/proc/sys", "/proc/sys/dev", "/etc", "/rom", "/rom/etc", "/tmp", "/dev"}) {
    mkdir((g_root + dir).c_str(), 0700);
  }
  init_factory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHead || size - kHead > kMaxText) return 0;
  const int form = data[0] & 3;
  // A listing of a payload full of tiny records costs time quadratic in
  // their number (seconds under the sanitizers): not for the form that fills
  // the payload.
  const int operation = (data[0] & 3) == 3 && (data[1] & 7) == 1 ? 2 : data[1] & 7;
  const bool release = (data[1] & 8) != 0;
  const bool develop = (data[1] & 16) != 0;
  const int uuid_kind = (data[1] >> 5) & 3;
  const bool token = (data[1] & 128) != 0;
  const unsigned char *mac = data + 2;
  const auto *text = data + kHead;
  const size_t text_length = size - kHead;

  // The image: version 1 or 2 with the text encrypted (form 0, 1), the
  // text as raw image bytes (form 2), or version 2 with a payload that the
  // text fills to the last byte without a terminator (form 3).
  std::vector<unsigned char> image(BDINFO_SIZE, 0);
  std::vector<unsigned char> plain(layout::kPayloadSize, 0);
  int version = 0;
  if (form == 2) {
    memcpy(image.data(), text, text_length < image.size() ? text_length : image.size());
    version = static_cast<int>(layout::image_version(image.data()));
    raw_steps(image.data());
  } else {
    version = form == 0 ? 1 : 2;
    layout::put_image_version(image.data(), static_cast<uint32_t>(version));
    if (form == 3) {
      for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = text_length ? text[i % text_length] : 'x';
        if (plain[i] == 0) plain[i] = '\n';
      }
    } else {
      std::copy(text, text + std::min(text_length, plain.size()), plain.begin());
    }
    make_authentic(version, plain.data(), image.data());
  }
  memcpy(image.data() + layout::kMacOffset, mac, layout::kMacSize);
  write_file(g_root + "/bdinfo", image.data(), image.size());

  // The platform.
  set_marker("/etc/rom_release", release);
  set_marker("/rom/etc/rom_develop", develop);
  std::string uuid;
  const std::string uuid_path = g_root + "/proc/sys/dev/flash_uuid";
  if (uuid_kind == 0) {
    unlink(uuid_path.c_str());
  } else {
    if (uuid_kind == 1) uuid = "0123456789ABCDEFGHIJKLMNOPQRSTUV\n";
    if (uuid_kind == 2) {
      for (int i = 0; i < 70; ++i) uuid += static_cast<char>('0' + i % 43);
    }
    if (uuid_kind == 3) {
      // The text's own fuuid value, so that the binding can match.
      std::string terminated(reinterpret_cast<const char *>(text), text_length);
      char value[BDINFO_FIELD_SIZE] = {};
      if (parse_info_get(terminated.c_str(), "fuuid", value, sizeof value - 1) == 0) uuid = value;
      uuid += "\n";
    }
    write_file(uuid_path, uuid.data(), uuid.size());
    // The library takes at most 128 bytes of it.
    if (uuid.size() > BDINFO_FIELD_SIZE - 1) uuid.resize(BDINFO_FIELD_SIZE - 1);
  }
  set_marker("/tmp/rom_dbg", token);
  g_log.clear();

  // Whether the image loads: every image the target made, no raw one.
  const bool loads = form != 2;
  auto loaded_text_ok = [&] {
    if (form == 2) return;
    if (memcmp(bdinfo_dec + layout::kPayloadOffset, plain.data(), plain.size()) != 0) abort();
  };

  switch (operation) {
    case 0: {
      const int result = bdinfo_version();
      if (result != (loads ? version : -1)) abort();
      if (loads) loaded_text_ok();
      break;
    }
    case 1: {
      char *listing = static_cast<char *>(malloc(BDINFO_LIST_SIZE));
      memset(listing, '#', BDINFO_LIST_SIZE);
      const int result = bdinfo_list_entry(listing);
      if (!loads) {
        if (result != -1 || listing[0] != '#') abort();
      } else {
        loaded_text_ok();
        if (result != 0) abort();
        // Rebuild the listing from the loaded records.
        const int count = parse_info_list_count(records());
        std::string want = "enc_fac_info:\ncount = " + std::to_string(count) + "\n";
        char name[BDINFO_NAME_SIZE], value[BDINFO_FIELD_SIZE];
        for (int i = 0; i < count; ++i) {
          if (parse_info_get_n(records(), BDINFO_FIELD_SIZE, i, name, value) != 0) abort();
          want += std::string(name) + " = " + value + "\n";
        }
        if (want.size() >= BDINFO_LIST_SIZE || want != listing) abort();
      }
      free(listing);
      break;
    }
    case 2: {
      for (const char *name : {"mac", "fuuid", "hmac", "factory", "x"}) {
        char value[BDINFO_FIELD_SIZE];
        memset(value, '#', sizeof value);
        const int result = bdinfo_get_value(name, value);
        if (!loads) {
          if (result != -1 || value[0] != '#') abort();
          continue;
        }
        char want[BDINFO_FIELD_SIZE];
        memset(want, '#', sizeof want);
        const int want_result = parse_info_get(records(), name, want, sizeof want);
        if (result != want_result || memcmp(value, want, sizeof want) != 0) abort();
      }
      break;
    }
    case 3: {
      const int result = bdinfo_check_uuid();
      const int want =
          uuid_kind == 0 || uuid.size() < 8 || !loads ? -1 : reference_check_uuid(uuid);
      if (result != want) abort();
      break;
    }
    case 4: {
      const int result = bdinfo_check();
      const std::vector<unsigned char> after = read_image();
      if (after.size() != image.size()) abort();
      if (!release && (result != 0 || after != image)) abort();
      // Only the mac field may have changed, and only to the record's MAC.
      if (memcmp(after.data(), image.data(), layout::kMacOffset) != 0 ||
          memcmp(after.data() + layout::kMacOffset + layout::kMacSize,
                 image.data() + layout::kMacOffset + layout::kMacSize,
                 BDINFO_SIZE - layout::kMacOffset - layout::kMacSize) != 0) {
        abort();
      }
      if (after != image) {
        char text_mac[BDINFO_FIELD_SIZE] = {};
        unsigned char want[layout::kMacSize];
        if (!loads || parse_info_get(records(), "mac", text_mac, sizeof text_mac) != 0 ||
            macstr_to_hex(want, text_mac) != 0 ||
            memcmp(after.data() + layout::kMacOffset, want, sizeof want) != 0) {
          abort();
        }
      }
      break;
    }
    case 5: {
      unsigned char signature[128];
      for (size_t i = 0; i < sizeof signature; ++i) signature[i] = mac[i % 6] ^ i;
      char b64[BDINFO_BASE64_ENCODED_SIZE(128)];
      base64_encode(b64, signature, sizeof signature);
      const int result = bdinfo_signature(b64);
      const std::vector<unsigned char> after = read_image();
      if (memcmp(after.data(), image.data(), layout::kSigSlotOffset) != 0) abort();
      if (after != image && (!loads || memcmp(after.data() + layout::kSigSlotOffset, signature,
                                              sizeof signature) != 0)) {
        abort();
      }
      if (result == 0 && after != image && reference_check_uuid(uuid) != 0) abort();
      break;
    }
    case 6: {
      const int result = bdinfo_check_dbg();
      if (result == 0 && !loads) abort();
      if (result == 0 && release) {
        char factory[BDINFO_FIELD_SIZE];
        if (parse_info_get(records(), "factory", factory, sizeof factory) != 0) abort();
      }
      break;
    }
    default: {
      // Two queries, two loads: the second gives what the first did.
      char first[BDINFO_FIELD_SIZE] = {}, second[BDINFO_FIELD_SIZE] = {};
      const int a = bdinfo_get_value("mac", first);
      const int b = bdinfo_get_value("mac", second);
      if (a != b || memcmp(first, second, sizeof first) != 0) abort();
      break;
    }
  }
  for (const std::string &line : g_log) {
    if (!allowed(line)) abort();
  }
  // A failed load logs at most two lines (the step's and the read's); the
  // queries load five times, the other operations at most twice and may
  // add a write-back line each.
  const size_t max_lines = operation == 2 ? 5 * 2 : 6;
  if (g_log.size() > max_lines) abort();
  return 0;
}
