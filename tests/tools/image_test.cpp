// The image maker: which record texts it accepts, and the factory command's
// refusals (a clear message, no output file).
#include "image.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "board/builder/builder.h"
#include "board/format/loader.h"
#include "images.h"
#include "pkcs11.h"
#include "provision_set.h"

namespace {

// Valid record lines of `size` bytes in all (at least 6).
std::string records_of(size_t size) {
  std::string text;
  while (size - text.size() > 133 + 6) text += "k = " + std::string(128, 'v') + "\n";
  const size_t rest = size - text.size();
  if (rest > 133) {
    text += "k = " + std::string(rest - 6 - 5, 'v') + "\n";
    text += "k = v\n";
  } else {
    text += "k = " + std::string(rest - 5, 'v') + "\n";
  }
  return text;
}

TEST(ImageMaker, RecordTextTable) {
  struct Case {
    const char *name;
    std::string records;
    bool accepted;
    const char *message;
  } cases[] = {
      {"empty text", "", true, ""},
      {"two records", "mac = 00:11:22:33:44:55\nfactory = 1\n", true, ""},
      {"inner blanks and trailing blank", "a = b c \n", true, ""},
      {"name of 64", std::string(64, 'n') + " = v\n", true, ""},
      {"name of 65", std::string(65, 'n') + " = v\n", false, "name is longer than 64"},
      {"value of 128", "n = " + std::string(128, 'v') + "\n", true, ""},
      {"value of 129", "n = " + std::string(129, 'v') + "\n", false, "value is longer than 128"},
      {"no line end", "a = b", false, "line 1: missing line end"},
      {"empty value", "a = \nb = c\n", false, "line 1: the value is empty"},
      {"extra blank before value", "a =  b\n", false, "starts with white space"},
      {"missing blank after =", "a =b\n", false, "not of the form"},
      {"missing blank before =", "a= b\n", false, "not of the form"},
      {"blank line", "a = b\n\n", false, "line 2: not of the form"},
      {"tab in name", "a\tb = c\n", false, "white space"},
      {"zero byte in value", std::string("a = b\0c\n", 8), false, "zero byte"},
      {"zero byte first in value", std::string("a = \0c\n", 7), false,
       "line 1: the value holds a zero byte"},
      {"payload less one byte (room for the terminator)", records_of(56559), true, ""},
      {"exactly the payload", records_of(56560), false, "56560 bytes; at most 56559 fit"},
      {"too long for the payload", std::string(), false, "fit the payload"},
  };
  std::string &too_long = cases[sizeof cases / sizeof cases[0] - 1].records;
  while (too_long.size() < 56560) too_long += "k = 0123456789abcdef\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(bdimage::check_records(c.records, &error), c.accepted);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(ImageMaker, MacTextTable) {
  bdimage::Mac mac{};
  EXPECT_TRUE(bdimage::parse_mac("00:11:22:33:44:55", &mac));
  EXPECT_EQ(mac, (bdimage::Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_TRUE(bdimage::parse_mac("a0-B1-c2-D3-e4-F5", &mac));
  EXPECT_EQ(mac, (bdimage::Mac{0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}));
  EXPECT_TRUE(bdimage::parse_mac("001122334455", &mac));
  // No separator before the first pair (the device's own rule allows one);
  // at most one between pairs; the whole text is the address.
  for (const char *bad :
       {"00:11:22:33:44", "00:11:22:33:44:55:66", "00:11:22:33:44:5g", "", ":00:11:22:33:44:55",
        "-001122334455", "00::11:22:33:44:55", "00:11:22:33:44:55:", "00:11:22:33:44:55 "}) {
    EXPECT_FALSE(bdimage::parse_mac(bad, &mac)) << bad;
  }
}

// Runs the command line through the shell; returns its exit status and
// puts its standard error into `err`.
int run(const std::string &command, std::string *err) {
  // The redirection is added at the end of the command, so in a pipeline it catches the standard
  // error of the last program only. Each call truncates the file, which lies in the working
  // directory.
  const std::string err_file = "image_test.err";
  const int status = system((command + " 2>" + err_file).c_str());
  std::ifstream in(err_file);
  err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // system() gives a wait status, not an exit status. When the shell didn't exit by itself the
  // result is -1, which matches no status a test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ImageMaker, CommandRefusesBadInputWithoutWritingAnImage) {
  const std::string tool = BDINFO_IMAGE_TOOL;
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  std::ofstream("bad_records.txt") << "mac =00:11:22:33:44:55\n";
  std::ofstream("good_records.txt") << "mac = 00:11:22:33:44:55\n";
  // A directory too: a batch run of this test (or of a faulty build) makes one.
  ASSERT_EQ(system("rm -rf out.img"), 0);
  std::string err;
  EXPECT_EQ(run(tool + " create --version 2 --records bad_records.txt --keys " + keys +
                    " --mac 00:11:22:33:44:55 -o out.img",
                &err),
            1);
  EXPECT_NE(err.find("bad_records.txt: record line 1"), std::string::npos) << err;
  EXPECT_NE(access("out.img", F_OK), 0);
  EXPECT_EQ(run(tool + " create --version 3 --records good_records.txt --keys " + keys +
                    " --mac 00:11:22:33:44:55 -o out.img",
                &err),
            2);
  EXPECT_EQ(run(tool + " create --version 2 --records good_records.txt --keys " + keys +
                    " --mac 00:11:22 -o out.img",
                &err),
            2);
  EXPECT_NE(access("out.img", F_OK), 0);
  EXPECT_EQ(run(tool, &err), 2) << "no command";
  // A signing key file that holds no key is named as such.
  EXPECT_EQ(run(tool + " create --version 2 --records good_records.txt --keys " + keys +
                    " --sign-key good_records.txt -o out.img",
                &err),
            1);
  EXPECT_NE(err.find("good_records.txt does not hold an unencrypted RSA private key"),
            std::string::npos)
      << err;
  EXPECT_NE(access("out.img", F_OK), 0);
  // Options that contradict one another or ask for nothing: usage errors,
  // and nothing written.
  std::ofstream("one_device.csv") << "mac\n02:00:00:00:00:01\n";
  for (const std::string &words :
       {" create --version 2 --records good_records.txt --keys " + keys +
            " --unsigned --sign-key " + keys + "/new_rsa_priv.pem -o out.img",
        " batch --devices one_device.csv --keys " + keys + " --version 2 -o out.img --jobs 0",
        " batch --devices one_device.csv --keys " + keys + " --version 2 -o out.img --jobs x",
        " batch --devices one_device.csv --keys " + keys + " --version 2 -o out.img --jobs 4097"}) {
    EXPECT_EQ(run(tool + words, &err), 2) << words;
    EXPECT_NE(access("out.img", F_OK), 0) << words;
  }
  // The largest count of threads (the batch runs no more than its rows).
  ASSERT_EQ(run(tool + " batch --devices one_device.csv --keys " + keys +
                    " --version 2 -o out.img --jobs 4096",
                &err),
            0)
      << err;
  EXPECT_EQ(system("rm -rf out.img"), 0);

  // Without a mac record, --mac alone gives the plain field.
  std::ofstream("serial_records.txt") << "serial = SN-1\n";
  ASSERT_EQ(run(tool + " create --version 1 --records serial_records.txt --keys " + keys +
                    " --mac 00:11:22:33:44:66 -o out.img",
                &err),
            0)
      << err;
  // The gap behind the mac field and the sig_slot are left erased, so that
  // NOR flash can take a signature without an erase.
  std::ifstream image("out.img", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(image)),
                          std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 56982u);
  EXPECT_EQ(bytes.substr(56832, 6), std::string("\x00\x11\x22\x33\x44\x66", 6));
  EXPECT_EQ(bytes.substr(56838), std::string(16 + 128, '\xff'));
  EXPECT_EQ(run(tool + " inspect out.img --keys " + keys + " >inspect.txt", &err), 0) << err;
  std::ifstream in("inspect.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "version: 1\nmd5 block: valid\nmac field: 00:11:22:33:44:66\nrecords:\n"
            "serial = SN-1\n");
}

}  // namespace

namespace {

// Inspection must look at all four version bytes. A check of the low byte alone would take this
// image for version 2.
TEST(ImageMaker, InspectRefusesAVersionWithItsHighBitSet) {
  bdimage::Keys keys;
  std::string error;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &keys, &error)) << error;
  bdimage::Image image;
  // The all-zero MAC is accepted at this level; the refusal of such addresses is tested on the
  // command, further down.
  ASSERT_TRUE(bdimage::make_image(keys, 2, "a = b\n", bdimage::Mac{}, &image, &error)) << error;
  // The version is stored with its highest byte first, so changing byte 0 turns 2 into 2147483650.
  // The message must print that as an unsigned number; a signed one would come out negative.
  image[0] = 0x80;  // version 0x80000002
  bdimage::Inspection inspection;
  EXPECT_FALSE(bdimage::inspect_image(keys, image, &inspection, &error));
  EXPECT_EQ("unknown image version 2147483650", error);
}

// The version word is big-endian, each byte in its place both ways: 0x01020304
// is written as 01 02 03 04 and read back whole, and named so when refused.
TEST(ImageMaker, EachByteOfTheVersionWordHasItsPlace) {
  bdimage::Keys keys;
  std::string error;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &keys, &error)) << error;
  bdimage::Image image;
  ASSERT_TRUE(bdimage::make_image(keys, 2, "a = b\n", bdimage::Mac{}, &image, &error)) << error;
  bdinfo::layout::put_image_version(image.data(), 0x01020304);
  EXPECT_EQ(bdimage::Image({1, 2, 3, 4}), bdimage::Image(image.begin(), image.begin() + 4));
  EXPECT_EQ(0x01020304U, bdinfo::layout::image_version(image.data()));
  bdimage::Inspection inspection;
  EXPECT_FALSE(bdimage::inspect_image(keys, image, &inspection, &error));
  EXPECT_EQ("unknown image version 16909060", error);
}

// A Passphrases left as made holds empty passphrases: its payload is the one
// of passphrases set to empty texts.
TEST(ImageMaker, DefaultPassphrasesAreEmptyOnes) {
  bdinfo::builder::Passphrases defaults;
  static const unsigned char kNothing[1] = {};
  bdinfo::builder::Passphrases empty;
  empty.key = kNothing;
  empty.key_size = 0;
  empty.iv = kNothing;
  empty.iv_size = 0;
  empty.des = "";
  const std::vector<unsigned char> plain(bdinfo::layout::kPayloadSize, 0x5A);
  for (const uint32_t number : {1U, 2U}) {
    SCOPED_TRACE(number);
    const bdinfo::versions::Version &version = *bdinfo::versions::find(number);
    std::vector<unsigned char> from_defaults(plain.size()), from_empty(plain.size());
    EXPECT_EQ(bdinfo::builder::payload_cipher(version, empty, nullptr, plain.data(),
                                              from_empty.data(), true),
              bdinfo::builder::payload_cipher(version, defaults, nullptr, plain.data(),
                                              from_defaults.data(), true));
    EXPECT_TRUE(from_defaults == from_empty);
  }
}

// Each version the table knows: the builder's signing digest is the one
// the loader checks (over the bytes the suites' own layout says each
// version covers), a signature placed by the builder verifies, and the
// batch's one-pass hash of the signed image is the SHA-256 of the file.
TEST(ImageMaker, TheBuildersDigestIsWhatTheLoaderChecks) {
  namespace builder = bdinfo::builder;
  namespace loader = bdinfo::loader;
  namespace versions = bdinfo::versions;
  bdimage::Keys keys;
  std::string error;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &keys, &error)) << error;
  struct Case {
    int version;
    size_t covered;  // the authenticated bytes, by the suites' layout
  };
  for (const Case c :
       {Case{1, bdtest::layout::kMd5BlockOffset}, Case{2, bdtest::layout::kGapOffset}}) {
    SCOPED_TRACE(c.version);
    bdimage::Image image;
    ASSERT_TRUE(bdimage::make_unsigned_image(keys, c.version, "a = b\n",
                                             bdimage::Mac{2, 0, 0, 0, 0, 1}, &image, &error))
        << error;
    unsigned char digest[32] = {};
    const versions::Version *row = builder::signing_digest(image.data(), digest);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(static_cast<uint32_t>(c.version), row->number);
    unsigned char expected[32] = {};
    if (c.version == 2) {
      SHA256(image.data(), c.covered, expected);
    } else {
      MD5(image.data(), c.covered, expected);
    }
    EXPECT_EQ(0, memcmp(expected, digest, row->digest_size));
    EXPECT_EQ(row->digest_size, bdimage::signing_digest(image, digest));
    // A file of any other size is no image to sign.
    for (const size_t size : {bdinfo::layout::kImageSize - 1, bdinfo::layout::kImageSize + 1}) {
      bdimage::Image other = image;
      other.resize(size);
      EXPECT_EQ(0U, bdimage::signing_digest(other, digest)) << size;
    }
    const bdinfo::RsaPtr public_key = bdimage::verification_key(keys, c.version);
    ASSERT_TRUE(public_key);
    EXPECT_NE(loader::Verdict::kAuthentic, loader::verify(*row, image.data(), public_key.get()));
    // Signed in one pass with the file's hash, as the batch signs.
    bdimage::SigningKeys signing;
    ASSERT_TRUE(bdimage::parse_signing_keys(keys, c.version, &signing));
    bdimage::Image signed_image = image;
    unsigned char file_hash[SHA256_DIGEST_LENGTH];
    ASSERT_TRUE(bdimage::sign_image(bdimage::signing_key(signing, *row), nullptr, &signed_image,
                                    file_hash, &error))
        << error;
    EXPECT_EQ(loader::Verdict::kAuthentic,
              loader::verify(*row, signed_image.data(), public_key.get()));
    unsigned char whole[SHA256_DIGEST_LENGTH];
    SHA256(signed_image.data(), signed_image.size(), whole);
    EXPECT_EQ(0, memcmp(whole, file_hash, sizeof whole));
    // The signature moved onto the unsigned image verifies; a spoilt one is
    // refused and leaves the image as it was.
    const unsigned char *field = signed_image.data() + row->signature_offset;
    std::vector<unsigned char> spoilt(field, field + row->signature_size);
    spoilt[row->signature_size / 2] ^= 1;
    const bdimage::Image unsigned_image = image;
    EXPECT_FALSE(builder::place_signature(*row, public_key.get(), spoilt.data(), image.data()));
    EXPECT_EQ(unsigned_image, image);
    EXPECT_TRUE(builder::place_signature(*row, public_key.get(), field, image.data()));
    EXPECT_EQ(signed_image, image);
  }
  // Both versions' signing keys at once.
  bdimage::SigningKeys both;
  ASSERT_TRUE(bdimage::parse_signing_keys(keys, &both));
  for (const int version : {1, 2}) {
    EXPECT_NE(nullptr, bdimage::signing_key(both, *versions::find(static_cast<uint32_t>(version))))
        << version;
  }
}

// A DES passphrase whose key is weak (the empty one gives 01..01) is
// refused by each step that ciphers a version-1 payload, in one message.
TEST(ImageMaker, AWeakDesKeyIsRefusedByEveryStep) {
  bdimage::Keys keys;
  bdimage::Keys weak;
  std::string error;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &keys, &error)) << error;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &weak, &error)) << error;
  weak.des_passphrase->clear();
  const char kWeak[] = "the DES passphrase gives a weak DES key; choose another one";
  bdimage::Image image;
  EXPECT_FALSE(bdimage::make_unsigned_image(weak, 1, "a = b\n", bdimage::Mac{2, 0, 0, 0, 0, 1},
                                            &image, &error));
  EXPECT_EQ(error, kWeak);
  error.clear();
  EXPECT_FALSE(
      bdimage::make_image(weak, 1, "a = b\n", bdimage::Mac{2, 0, 0, 0, 0, 1}, &image, &error));
  EXPECT_EQ(error, kWeak);
  ASSERT_TRUE(bdimage::make_unsigned_image(keys, 1, "a = b\n", bdimage::Mac{2, 0, 0, 0, 0, 1},
                                           &image, &error))
      << error;
  bdimage::Inspection inspection;
  error.clear();
  EXPECT_FALSE(bdimage::inspect_image(weak, image, &inspection, &error));
  EXPECT_EQ(error, kWeak);
  ASSERT_TRUE(bdimage::inspect_image(keys, image, &inspection, &error)) << error;
  EXPECT_EQ(inspection.version, 1);
}

// Every file a version's row names is a file of the provisioning set, of
// the key size the row states.
TEST(ImageMaker, EachVersionsFilesAreTheSetsFiles) {
  const auto row_of = [](const char *name) -> const bdimage::SetFile * {
    for (const bdimage::SetFile &file : bdimage::kSetFiles) {
      if (strcmp(file.name, name) == 0) return &file;
    }
    return nullptr;
  };
  for (const bdinfo::versions::Version &version : bdinfo::versions::kVersions) {
    SCOPED_TRACE(version.number);
    for (const char *key : {version.private_key_file, version.public_key_file}) {
      const bdimage::SetFile *file = row_of(key);
      ASSERT_NE(nullptr, file) << key;
      EXPECT_EQ(version.key_bits, file->bits) << key;
    }
    for (const char *passphrase : version.passphrase_files) {
      if (passphrase != nullptr) {
        EXPECT_NE(nullptr, row_of(passphrase)) << passphrase;
      }
    }
  }
}

// A version word the table does not know is refused by every step, in the
// words the commands print.
TEST(ImageMaker, AnUnknownVersionIsRefusedByEveryStep) {
  bdimage::Keys keys;
  std::string error;
  ASSERT_TRUE(bdimage::load_keys(BDINFO_TEST_KEYS_DIR, &keys, &error)) << error;
  for (const uint32_t version : {0U, 3U, 0x01000000U, 0x02000000U, 0xFFFFFFFFU}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(nullptr, bdinfo::versions::find(version));
    EXPECT_EQ(0U, bdinfo::layout::authenticated_size(version));
  }
  bdimage::Image image;
  EXPECT_FALSE(bdimage::make_unsigned_image(keys, 3, "a = b\n", bdimage::Mac{}, &image, &error));
  EXPECT_EQ("the version must be 1 or 2", error);
  ASSERT_TRUE(bdimage::make_unsigned_image(keys, 2, "a = b\n", bdimage::Mac{}, &image, &error));
  unsigned char no_hash[SHA256_DIGEST_LENGTH];
  EXPECT_FALSE(bdimage::sign_image(nullptr, nullptr, &image, no_hash, &error)) << "no key signs";
  EXPECT_NE(error.find(" key failed"), std::string::npos) << error;
  bdinfo::layout::put_image_version(image.data(), 3);
  unsigned char digest[32];
  EXPECT_EQ(nullptr, bdinfo::builder::signing_digest(image.data(), digest));
  EXPECT_EQ(0U, bdimage::signing_digest(image, digest));
  unsigned char file_hash[SHA256_DIGEST_LENGTH];
  EXPECT_FALSE(bdimage::sign_image(nullptr, nullptr, &image, file_hash, &error));
  EXPECT_EQ("the version must be 1 or 2", error);
  EXPECT_FALSE(bdimage::attach_signature(keys, std::string(256, 'x'), &image, &error));
  EXPECT_EQ("unknown image version 3", error);
  EXPECT_FALSE(bdimage::verification_key(keys, 3));
  bdimage::SigningKeys signing;
  EXPECT_FALSE(bdimage::parse_signing_keys(keys, 3, &signing));
  int found = -1;
  bool authentic = true;
  error.clear();
  EXPECT_FALSE(bdimage::check_signature(keys, image, &found, &authentic, &error));
  EXPECT_EQ("unknown image version 3", error);
  EXPECT_EQ(found, -1);
  EXPECT_TRUE(authentic) << "left as it was";
}

TEST(ImageMaker, EncryptedPrivateKeyIsRefusedWithoutAPrompt) {
  // The copy's RSA-1024 key is encrypted. On a terminal (script(1) gives
  // the command one), the maker must refuse it instead of asking for its
  // password and waiting.
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  // The old copy is removed first because cp -r into an existing directory would put the set
  // inside it instead of making it anew. The key is then encrypted in place, in the copy only.
  ASSERT_EQ(0, system(("rm -rf enc_keys && cp -r " + keys +
                       " enc_keys && "
                       "openssl rsa -in enc_keys/rsa_priv.pem -aes128 -passout pass:factory "
                       "-out enc_keys/rsa_priv.pem 2>/dev/null")
                          .c_str()));
  std::ofstream("enc_records.txt") << "mac = 00:11:22:33:44:55\n";
  unlink("enc.img");
  // Version 1 is the one that signs with rsa_priv.pem. The text is put between single quotes
  // below, so it must not hold one itself.
  const std::string command = std::string(BDINFO_IMAGE_TOOL) +
                              " create --version 1 --records enc_records.txt --keys enc_keys"
                              " --mac 00:11:22:33:44:55 -o enc.img";
  std::string err;
  // With -e, script passes on the command's exit status. If the maker did wait for a password,
  // timeout would end it after 20 seconds with status 124 instead of 1. The sleep holds standard
  // input open for a second, so that an immediate end of input doesn't answer a prompt.
  const int status =
      run("sleep 1 | timeout 20 script -qec '" + command + "' /dev/null >enc.out", &err);
  // The command's messages are looked for here and not in err, since script's terminal carries
  // both of its output streams into enc.out.
  std::ifstream in("enc.out");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(1, status) << out;
  // libcrypto's own prompt contains these words, so their absence shows that nothing was asked
  // even if the command ended in time.
  EXPECT_EQ(std::string::npos, out.find("pass phrase")) << out;
  EXPECT_NE(std::string::npos, out.find("rsa_priv.pem must hold an RSA-1024 private key")) << out;
  EXPECT_NE(0, access("enc.img", F_OK));
}

}  // namespace

namespace {

// A passphrase the library's build would refuse is refused by the factory
// too, naming its file; a copy of the build's set with one file spoilt.
// A key in a token as a URI names it: the attributes kept, decoded; those
// refused, each with its rule.
TEST(ImageMaker, Pkcs11UriTable) {
  const struct Case {
    const char *uri;
    const char *message;  // empty: parses
    const char *object = "";
    const char *id = "";
    const char *token = "";
    const char *module_path = "";
    const char *pin_source = "";
  } cases[] = {
      {"pkcs11:object=k", "", "k", "", "", "", ""},
      {"pkcs11:id=%01%fF", "", "", "\x01\xff", "", "", ""},
      {"pkcs11:token=a%20b;object=k%41;type=private;slot-id=3?module-path=/m.so&pin-source=file:"
       "///run/pin",
       "", "kA", "", "a b", "/m.so", "/run/pin"},
      {"pkcs11:object=k?pin-source=file:pin", "", "k", "", "", "", "pin"},
      {"pkcs11:object=k?pin-source=/p%3f", "", "k", "", "", "", "/p?"},
      {"pkcs11:object=k?", "", "k", "", "", "", ""},
      {"PKCS11:object=k", "a PKCS#11 URI starts with pkcs11:"},
      {"pkcs11:", "the PKCS#11 URI names no key"},
      {"pkcs11:token=t", "the PKCS#11 URI names no key"},
      {"pkcs11:object=k%4", "attribute \"object\" is not of the form name=value"},
      {"pkcs11:object=k%g1", "attribute \"object\" is not of the form name=value"},
      {"pkcs11:object=k%1g", "attribute \"object\" is not of the form name=value"},
      {"pkcs11:object", "attribute \"object\" is not of the form name=value"},
      {"pkcs11:object=k;", "attribute \"\" is not of the form name=value"},
      {"pkcs11:object=k;type=public", "names a key of type public; signing needs private"},
      {"pkcs11:object=k;colour=red", "attribute \"colour\" is not known"},
      {"pkcs11:object=k?pin-value=1234", "holds the PIN (pin-value)"},
      {"pkcs11:object=k?module-name=softhsm2", "module-name is not supported"},
      {"pkcs11:object=k?token=t", "attribute \"token\" is not known"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    bdimage::Pkcs11Uri parsed;
    parsed.object = "before";
    std::string error;
    const bool ok = bdimage::parse_pkcs11_uri(c.uri, &parsed, &error);
    EXPECT_EQ(ok, *c.message == '\0') << error;
    if (!ok) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      EXPECT_EQ(parsed.object, "before") << "changed on failure";
      continue;
    }
    EXPECT_EQ(parsed.object, c.object);
    EXPECT_EQ(parsed.id, c.id);
    EXPECT_EQ(parsed.token, c.token);
    EXPECT_EQ(parsed.module_path, c.module_path);
    EXPECT_EQ(parsed.pin_source, c.pin_source);
  }
}

// The characters of the set's values: ASCII letters and digits, or the
// printable ASCII characters, as the C locale has them; no other byte.
TEST(ImageMaker, SetValuesTakeAsciiLettersAndDigitsOrPrintableCharacters) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_EQ(bdimage::set_char_allowed(bdimage::SetForm::ALNUM, byte), isalnum(c) != 0);
    EXPECT_EQ(bdimage::set_char_allowed(bdimage::SetForm::PRINTABLE, byte), isprint(c) != 0);
  }
}

TEST(ImageMaker, LoadKeysHoldsEachPassphraseToItsLengthAndForm) {
  const struct Case {
    const char *file;
    std::string content;
    const char *message;  // empty: loads
  } cases[] = {
      {"key_passphrase", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", ""},
      {"key_passphrase", "09AZazABCDEFGHIJKLMNOPQRSTUVWXYZ\n", ""},
      {"des_passphrase", " ~abcdefghijk\n", ""},
      {"iv_passphrase", "short\n", "iv_passphrase must hold 32 characters"},
      {"iv_passphrase", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",
       "iv_passphrase must hold 32 characters"},
      // One final newline dropped, not two.
      {"iv_passphrase", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n\n",
       "iv_passphrase must hold ASCII letters and digits only"},
      {"key_passphrase", "ABCDEFGHIJKLMNOP RSTUVWXYZ012345\n",
       "key_passphrase must hold ASCII letters and digits only"},
      {"des_passphrase", "abc\tdefghijkl\n", "des_passphrase must hold printable ASCII"},
      {"des_passphrase", "abcdefghijklm\n\n", "des_passphrase must hold 13 characters"},
      // Keys of the other size ("@": a copy of that file of the set).
      {"new_rsa_pub.pem", "@rsa_sign_pub.pem", "new_rsa_pub.pem must hold an RSA-2048 public key"},
      {"rsa_pub.pem", "@new_rsa_pub.pem", "rsa_pub.pem must hold an RSA-1024 public key"},
      {"rsa_priv.pem", "@new_rsa_priv.pem", "rsa_priv.pem must hold an RSA-1024 private key"},
      {"new_rsa_priv.pem", "@rsa_priv.pem", "new_rsa_priv.pem must hold an RSA-2048 private key"},
      // No such file ("-"): the read's own message, naming where it looked.
      {"rsa_priv.pem", "-",
       "cannot read spoilt_keys/factory-private/rsa_priv.pem: No such file or directory"},
      {"new_rsa_priv.pem", "-",
       "cannot read spoilt_keys/factory-private/new_rsa_priv.pem: No such file or directory"},
      // A public key that is there but cannot be read ("/": a directory).
      {"rsa_pub.pem", "/", "cannot read spoilt_keys/rsa_pub.pem: Is a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(0, system((std::string("rm -rf spoilt_keys && cp -r ") + BDINFO_TEST_KEYS_DIR +
                         " spoilt_keys")
                            .c_str()));
    std::string content = c.content;
    if (content[0] == '@') {
      std::ifstream in(std::string(BDINFO_TEST_KEYS_DIR) + "/" + content.substr(1));
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      ASSERT_FALSE(content.empty()) << c.content;
    }
    if (content == "-" || content == "/") {
      ASSERT_EQ(system((std::string("rm -f spoilt_keys/") + c.file +
                        " spoilt_keys/factory-private/" + c.file)
                           .c_str()),
                0);
      if (content == "/") {
        ASSERT_EQ(mkdir((std::string("spoilt_keys/") + c.file).c_str(), 0700), 0);
      }
    } else {
      std::ofstream(std::string("spoilt_keys/") + c.file, std::ios::binary) << content;
    }
    bdimage::Keys keys;
    std::string error;
    EXPECT_EQ(bdimage::load_keys("spoilt_keys", &keys, &error), *c.message == '\0') << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace

#include <fcntl.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <vector>

#include "images.h"
#include "platform_files.h"
#include "run.h"

namespace {

using bdtest::Outcome;
using Bytes = std::vector<unsigned char>;

// The first octet, 02, has its multicast bit clear, so create accepts this address without --mac
// or --allow-special-mac. The text is also just what inspect lists, so a test can use it as the
// expected listing.
const char kRecords[] = "mac = 02:00:00:00:00:01\nserial = SN-1\n";

// The factory command in a directory of its own.
class ImageCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_KEYS();
    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/bdinfo-image-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    write(dir_ + "/records.txt", kRecords);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early. dir_ is set after the directory exists, so an
    // empty one means there is nothing to remove.
    if (!dir_.empty()) {
      EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }

  // Binary mode and the string's own length let this write images and signatures, zero bytes
  // included, as well as text. A file already there is overwritten.
  static void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string text_of(const std::string &path) {
    const Bytes bytes = bdtest::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
  }
  // The arguments go as a list, not as a shell line like that of run() above, so paths and values
  // need no quoting here.
  static Outcome tool(const std::vector<std::string> &args, const std::string &input = "") {
    return bdtest::run_program(BDINFO_IMAGE_TOOL, args, input);
  }
  // `out` is passed on as it stands, so callers give the full path or "-", whereas `records` is a
  // name inside dir_ unless it is "-". No --mac is given: the mac field comes from the records
  // unless `more` brings the option.
  Outcome create(int version, const std::string &out, const std::vector<std::string> &more = {},
                 const std::string &records = "records.txt", const std::string &input = "") {
    std::vector<std::string> args = {"create",
                                     "--version",
                                     std::to_string(version),
                                     "--records",
                                     records == "-" ? "-" : dir_ + "/" + records,
                                     "--keys",
                                     BDINFO_TEST_KEYS_DIR,
                                     "-o",
                                     out};
    args.insert(args.end(), more.begin(), more.end());
    return tool(args, input);
  }
  // A set of the build's public keys and passphrases only.
  std::string public_set() {
    const std::string set = dir_ + "/public";
    const std::string keys = BDINFO_TEST_KEYS_DIR;
    // The copy runs from inside the key directory, so the target must be an absolute path; dir_
    // lies under /tmp and is one. No private key is copied, so a command that succeeds with this
    // set has needed none.
    EXPECT_EQ(system(("mkdir -p '" + set + "' && cd " + keys +
                      " && cp key_passphrase iv_passphrase des_passphrase dbg_suffix rsa_pub.pem "
                      "new_rsa_pub.pem '" +
                      set + "/'")
                         .c_str()),
              0);
    return set;
  }

  std::string dir_;
};

// Each row prepares "out" in its own way, runs create once, then checks the status, the message
// and what is left. Forcing changes the result for a regular file; links, pipes and directories
// are refused with it too.
TEST_F(ImageCommandTest, AnOutputIsNeverReplacedUnlessForcedAndThenOnlyARegularFile) {
  struct Case {
    const char *what;
    const char *setup;  // shell, in the directory, making "out"
    bool force;
    int status;
    const char *message;
    const char *after;  // shell test that must hold afterwards
  };
  const Case cases[] = {
      {"nothing there", "true", false, 0, "", "test -f out -a ! -L out"},
      {"a regular file", "echo kept > out", false, 1, "out exists; give --force",
       "grep -qx kept out"},
      {"a regular file, forced", "echo kept > out", true, 0, "", "! grep -q kept out"},
      {"a link to a file", "echo kept > target && ln -s target out", false, 1,
       "out is a symbolic link", "test -L out && grep -qx kept target"},
      {"a link to a file, forced", "echo kept > target && ln -s target out", true, 1,
       "out is a symbolic link", "test -L out && grep -qx kept target"},
      {"a link to /dev/stdout, forced", "ln -s /dev/stdout out", true, 1, "out is a symbolic link",
       "test -L out"},
      {"a named pipe, forced", "mkfifo out", true, 1, "out is not a regular file", "test -p out"},
      {"a directory, forced", "mkdir out", true, 1, "out is not a regular file", "test -d out"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared first, since a link or directory left by the row before would make
    // the next setup fail or act on the wrong thing.
    ASSERT_EQ(system(("cd '" + dir_ + "' && rm -rf out target && " + c.setup).c_str()), 0);
    const Outcome run =
        create(2, dir_ + "/out",
               c.force ? std::vector<std::string>{"--force"} : std::vector<std::string>{});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The shell's status is the verdict. For links it tests the link and its target, since writing
    // through the link would leave the link itself unchanged.
    EXPECT_EQ(system(("cd '" + dir_ + "' && " + c.after).c_str()), 0);
    // No temporary is left beside it.
    for (const std::string &name : bdtest::directory_entries(dir_)) {
      // Temporary names start with a dot, and directory_entries() doesn't list "." and "..", so
      // any name found here with a leading dot is a leftover.
      EXPECT_NE(name[0], '.') << name;
    }
  }
}

// An output is made as any new file of a command: 0666 less the umask,
// also when --force replaces a file of another mode.
TEST_F(ImageCommandTest, AnOutputHasTheModeOfANewFile) {
  const struct {
    mode_t mask;
    bool over_a_file;
  } cases[] = {{0, false}, {022, true}, {077, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask
                                    << (c.over_a_file ? ", over a file of mode 0700" : ""));
    const std::string out = dir_ + "/out";
    unlink(out.c_str());
    if (c.over_a_file) {
      write(out, "kept");
      ASSERT_EQ(chmod(out.c_str(), 0700), 0);
    }
    const mode_t previous = umask(c.mask);
    const Outcome run = create(2, out, {"--force"});
    umask(previous);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~c.mask);
  }
}

// The command holds no descriptor beyond its standard three and those it
// works with: it verifies an image within a limit of four, with all of 0 to
// 2 open and with them closed (then taken by /dev/null).
TEST_F(ImageCommandTest, ADescriptorLimitOfFourIsEnough) {
  if (bdtest::user_mode_emulator()) GTEST_SKIP() << "the emulator's own descriptors count";
  const std::string image = dir_ + "/spaced.img";
  ASSERT_EQ(create(2, image).status, 0);
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "0 to 2 closed" : "0 to 2 open");
    const pid_t pid = fork();
    if (pid == 0) {
      // The soft limit only: what open() obeys (valgrind refuses a change of
      // the hard one, which it keeps for itself).
      struct rlimit limit = {};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      limit.rlim_cur = 4;
      const int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
      // Nothing inherited beyond 0 to 2 (a test runner's pipes).
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      if (closed) {
        for (int fd = 0; fd <= 2; ++fd) close(fd);
      }
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      execl(BDINFO_IMAGE_TOOL, BDINFO_IMAGE_TOOL, "verify", image.c_str(), "--keys",
            BDINFO_TEST_KEYS_DIR, static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Without room for its standard input, output and error, the command stops
// at once with 127, as a shell says a command could not run: nothing is
// written. Limits of one and two descriptors, 0 to 2 closed (the loader
// needs the first).
TEST_F(ImageCommandTest, NoRoomForTheStandardDescriptorsStopsTheCommand) {
  if (bdtest::user_mode_emulator()) GTEST_SKIP() << "the emulator's own descriptors count";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime needs descriptors of its own before main and
  // spins without them.
  GTEST_SKIP() << "AddressSanitizer's runtime needs descriptors of its own";
#endif
  const std::string out = dir_ + "/made";
  for (const std::string limit : {"1", "2"}) {
    SCOPED_TRACE("a limit of " + limit);
    // The limit of the shell that runs it, not this process's (valgrind
    // keeps that for itself).
    const std::string command = "exec <&- >&- 2>&- && ulimit -Sn " + limit +
                                " && exec '" BDINFO_IMAGE_TOOL "' create --version 2 --records '" +
                                dir_ + "/records.txt' --keys '" BDINFO_TEST_KEYS_DIR "' -o '" +
                                out + "'";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_EQ(access(out.c_str(), F_OK), -1) << "something was written";
  }
}

TEST_F(ImageCommandTest, StandardInputAndOutputAreDashes) {
  ASSERT_EQ(create(2, dir_ + "/file.img").status, 0);
  // The records come from standard input and the image goes to standard output. Comparing it with
  // the file made above works because the same version, keys and records give the same bytes on
  // every run.
  const Outcome piped = create(2, "-", {}, "-", kRecords);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), bdtest::read_bytes(dir_ + "/file.img"));
  EXPECT_EQ(access((dir_ + "/-").c_str(), F_OK), -1);
}

// Rows that succeed are read back with inspect, which shows the records as stored: line ends
// turned into plain newlines and the byte-order mark gone. Rows that fail must name the reason and
// leave no image.
TEST_F(ImageCommandTest, RecordFilesFollowTheTablesLineRules) {
  struct Case {
    const char *what;
    std::string records;
    std::vector<std::string> more;
    int status;
    const char *message;  // on stderr when refused
    const char *listed;   // the records inspect lists when made
  };
  // Columns count from 1. In "serial = X" the X is at column 10, so the carriage return behind it
  // is at 11; "mac = " and the 17 characters of the address fill 23 columns, which puts the other
  // one at 24.
  const Case cases[] = {
      {"CRLF line ends",
       "mac = 02:00:00:00:00:01\r\nserial = X\r\n",
       {},
       0,
       "",
       "mac = 02:00:00:00:00:01\nserial = X\n"},
      {"a byte-order mark",
       "\xEF\xBB\xBFmac = 02:00:00:00:00:01\n",
       {},
       0,
       "",
       "mac = 02:00:00:00:00:01\n"},
      {"a carriage return inside a line",
       "mac = 02:00:00:00:00:01\nserial = X\rY\n",
       {},
       1,
       "record line 2, column 11: a carriage return",
       ""},
      {"a carriage return ending the text",
       "mac = 02:00:00:00:00:01\r",
       {},
       1,
       "record line 1, column 24: a carriage return",
       ""},
      {"--mac agreeing", kRecords, {"--mac", "02-00-00-00-00-01"}, 0, "", kRecords},
      {"--mac disagreeing",
       kRecords,
       {"--mac", "02:00:00:00:00:02"},
       1,
       "disagrees with the mac record",
       ""},
      {"no mac at all", "serial = X\n", {}, 1, "no mac record; give the mac field with --mac", ""},
      {"a mac record that is no MAC", "mac = nope\n", {}, 1, "the mac record is not a MAC", ""},
      {"all zero", "mac = 00:00:00:00:00:00\n", {}, 1, "all zero, broadcast or multicast", ""},
      {"broadcast", "mac = ff:ff:ff:ff:ff:ff\n", {}, 1, "all zero, broadcast or multicast", ""},
      {"multicast", "mac = 01:00:5e:00:00:01\n", {}, 1, "all zero, broadcast or multicast", ""},
      {"multicast, allowed",
       "mac = 01:00:5e:00:00:01\n",
       {"--allow-special-mac"},
       0,
       "",
       "mac = 01:00:5e:00:00:01\n"},
      {"a factory record",
       "mac = 02:00:00:00:00:01\nfactory = 0\n",
       {},
       1,
       "allow debug mode even on release firmware; give --factory-board",
       ""},
      {"a factory record, meant",
       "mac = 02:00:00:00:00:01\nfactory = 0\n",
       {"--factory-board"},
       0,
       "",
       "mac = 02:00:00:00:00:01\nfactory = 0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write(dir_ + "/case.txt", c.records);
    // The rows share one image name. An image left by the row before would make create refuse, as
    // it does without --force, and would spoil the check for absence.
    unlink((dir_ + "/case.img").c_str());
    const Outcome run = create(2, dir_ + "/case.img", c.more, "case.txt");
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(access((dir_ + "/case.img").c_str(), F_OK), -1);
      continue;
    }
    const Outcome shown = tool({"inspect", dir_ + "/case.img", "--keys", BDINFO_TEST_KEYS_DIR});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The listing is searched for directly behind its heading, so a record added in front of the
    // expected ones would be noticed.
    EXPECT_NE(shown.out.find(std::string("records:\n") + c.listed), std::string::npos) << shown.out;
  }
}

// The signer's side, done here with libcrypto and the build's private keys
// as a signing machine would: the digest the command prints, signed apart.
std::string sign_apart(int version, const Bytes &digest) {
  // The two versions sign with different keys, and their signatures differ in size: 256 bytes for
  // version 2 and 128 for version 1.
  const std::string name = version == 2 ? "/new_rsa_priv.pem" : "/rsa_priv.pem";
  FILE *f = fopen((std::string(BDINFO_TEST_KEYS_DIR) + name).c_str(), "r");
  if (f == nullptr) return "";
  // With no callback, a non-null last argument is taken as the passphrase, so libcrypto doesn't
  // stop the test to ask for one on the terminal.
  RSA *key = PEM_read_RSAPrivateKey(f, nullptr, nullptr, const_cast<char *>(""));
  fclose(f);
  if (key == nullptr) return "";
  std::string signature(static_cast<size_t>(RSA_size(key)), '\0');
  unsigned char *out = reinterpret_cast<unsigned char *>(&signature[0]);
  unsigned int length = 0;
  // RSA_sign wraps the digest in a structure naming SHA-256 and returns 1. RSA_private_encrypt
  // pads the bare 16 bytes of the MD5 digest with no such structure and returns the signature's
  // length. Using one call for both versions would give signatures that don't verify.
  const bool ok = version == 2
                      ? RSA_sign(NID_sha256, digest.data(), static_cast<unsigned>(digest.size()),
                                 out, &length, key) == 1
                      : RSA_private_encrypt(static_cast<int>(digest.size()), digest.data(), out,
                                            key, RSA_PKCS1_PADDING) == RSA_size(key);
  RSA_free(key);
  // Any failure gives an empty string, which the caller's check of the signature's size catches.
  return ok ? signature : "";
}

TEST_F(ImageCommandTest, SigningApartGivesTheImageCreateSigns) {
  const std::string set = public_set();
  for (int version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    const std::string v = std::to_string(version);
    const std::string unsigned_image = dir_ + "/unsigned-" + v + ".img";
    ASSERT_EQ(create(version, dir_ + "/signed-" + v + ".img").status, 0);
    const Outcome made = create(version, unsigned_image, {"--unsigned"});
    ASSERT_EQ(made.status, 0) << made.err;
    const Bytes image = bdtest::read_bytes(unsigned_image);
    ASSERT_EQ(image.size(), 56982u);
    // Everything but the signature field is the signed image's.
    const size_t field =
        version == 2 ? bdtest::layout::kSignatureOffset : bdtest::layout::kMd5BlockOffset;
    const size_t field_size = version == 2 ? 256 : 128;
    Bytes expected = bdtest::read_bytes(dir_ + "/signed-" + v + ".img");
    std::fill(expected.begin() + static_cast<long>(field),
              expected.begin() + static_cast<long>(field + field_size), 0);
    EXPECT_EQ(image, expected);

    // digest: the hex on stdout, the bare bytes with -o.
    Bytes digest(version == 2 ? 32 : 16);
    if (version == 2) {
      SHA256(image.data(), 0xDCF4, digest.data());
    } else {
      MD5(image.data(), 0xDD80, digest.data());
    }
    const Outcome hex = tool({"digest", unsigned_image});
    ASSERT_EQ(hex.status, 0) << hex.err;
    std::string expected_hex;
    for (unsigned char b : digest) {
      char pair[3];
      snprintf(pair, sizeof pair, "%02x", b);
      expected_hex += pair;
    }
    EXPECT_EQ(hex.out, expected_hex + "\n");
    ASSERT_EQ(tool({"digest", unsigned_image, "-o", dir_ + "/digest-" + v}).status, 0);
    EXPECT_EQ(bdtest::read_bytes(dir_ + "/digest-" + v), digest);

    // attach: a bad signature is refused and nothing written; the good one
    // gives the very image create signs.
    std::string signature = sign_apart(version, digest);
    ASSERT_EQ(signature.size(), field_size);
    std::string spoilt = signature;
    spoilt[10] = static_cast<char>(spoilt[10] ^ 1);
    write(dir_ + "/spoilt.sig", spoilt);
    write(dir_ + "/short.sig", signature.substr(1));
    write(dir_ + "/long.sig", signature + "x");
    write(dir_ + "/good.sig", signature);
    const std::string out = dir_ + "/attached-" + v + ".img";
    const Outcome bad = tool(
        {"attach", unsigned_image, "--signature", dir_ + "/spoilt.sig", "--keys", set, "-o", out});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("does not verify with the set's public key"), std::string::npos)
        << bad.err;
    // The set's key it was checked with, by its fingerprint.
    EXPECT_NE(bad.err.find(" of " + set + " is sha256:"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("); nothing written\n"), std::string::npos) << bad.err;
    for (const char *name : {"/short.sig", "/long.sig"}) {
      const Outcome wrong_size =
          tool({"attach", unsigned_image, "--signature", dir_ + name, "--keys", set, "-o", out});
      EXPECT_EQ(wrong_size.status, 1) << name;
      EXPECT_NE(wrong_size.err.find("signature has " + std::to_string(field_size) + " bytes"),
                std::string::npos)
          << wrong_size.err;
      // No key is named: the size alone is wrong.
      EXPECT_EQ(wrong_size.err.find("sha256:"), std::string::npos) << wrong_size.err;
    }
    EXPECT_EQ(access(out.c_str(), F_OK), -1);
    const Outcome good = tool(
        {"attach", unsigned_image, "--signature", dir_ + "/good.sig", "--keys", set, "-o", out});
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(bdtest::read_bytes(out), bdtest::read_bytes(dir_ + "/signed-" + v + ".img"));
  }
}

TEST_F(ImageCommandTest, VerifyNeedsPublicKeysAndPassphrasesOnlyAndSignaturesThePublicKeysAlone) {
  const std::string set = public_set();
  ASSERT_EQ(create(1, dir_ + "/v1.img").status, 0);
  ASSERT_EQ(create(2, dir_ + "/v2.img").status, 0);
  ASSERT_EQ(create(2, dir_ + "/unsigned.img", {"--unsigned"}).status, 0);
  Bytes tampered = bdtest::read_bytes(dir_ + "/v2.img");
  tampered[100] ^= 1;
  write(dir_ + "/tampered.img", std::string(tampered.begin(), tampered.end()));
  write(dir_ + "/short.img", "short");
  const Outcome run = tool({"verify", dir_ + "/v1.img", dir_ + "/v2.img", dir_ + "/tampered.img",
                            dir_ + "/unsigned.img", dir_ + "/short.img", "--keys", set});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            dir_ + "/v1.img: OK (version 1)\n" + dir_ + "/v2.img: OK (version 2)\n" + dir_ +
                "/tampered.img: FAILED (version 2, the signature does not verify)\n" + dir_ +
                "/unsigned.img: FAILED (version 2, the signature does not verify)\n" + dir_ +
                "/short.img: FAILED (an image has 56982 bytes, this one 5)\n");
  const Outcome good = tool({"verify", dir_ + "/v1.img", dir_ + "/v2.img", "--keys", set});
  EXPECT_EQ(good.status, 0) << good.out;
  // Each fault alone fails the run: an image that cannot be read, and an
  // authentic one whose record text the factory would never have written.
  const Bytes broken = bdtest::make_image(2, "mac =02:00:00:00:00:01\n");
  write(dir_ + "/broken.img", std::string(broken.begin(), broken.end()));
  const struct {
    std::string path;
    std::string line;
  } alone[] = {
      {dir_ + "/missing.img", dir_ + "/missing.img: FAILED (cannot read "},
      {dir_ + "/broken.img", dir_ + "/broken.img: FAILED (version 2, authentic, but record line 1"},
      {dir_ + "/tampered.img",
       dir_ + "/tampered.img: FAILED (version 2, the signature does not verify)\n"},
      {dir_ + "/short.img", dir_ + "/short.img: FAILED (an image has 56982 bytes, this one 5)\n"},
  };
  for (const auto &c : alone) {
    const Outcome one = tool({"verify", dir_ + "/v2.img", c.path, "--keys", set});
    EXPECT_EQ(one.status, 1) << c.path;
    EXPECT_NE(one.out.find(c.line), std::string::npos) << one.out;
  }
  // A whole set without the key of an image's version.
  const std::string v2_set = dir_ + "/v2-set";
  ASSERT_EQ(system(("mkdir '" + v2_set + "' && cd '" + set +
                    "' && cp key_passphrase iv_passphrase des_passphrase new_rsa_pub.pem '" +
                    v2_set + "/'")
                       .c_str()),
            0);
  const Outcome no_v1_key = tool({"verify", dir_ + "/v2.img", dir_ + "/v1.img", "--keys", v2_set});
  EXPECT_EQ(no_v1_key.status, 1);
  EXPECT_EQ(no_v1_key.out, dir_ + "/v2.img: OK (version 2)\n" + dir_ +
                               "/v1.img: FAILED (no public key for version 1 in " + v2_set + ")\n");
  EXPECT_EQ(tool({"verify", "--keys", set}).status, 2) << "no image to verify";
  // inspect ends the listing with a line end even where the record text has none.
  const Bytes open_ended = bdtest::make_image(2, "note = x");
  write(dir_ + "/open.img", std::string(open_ended.begin(), open_ended.end()));
  const Outcome listed = tool({"inspect", dir_ + "/open.img", "--keys", set});
  EXPECT_EQ(listed.out.substr(listed.out.size() - 10), "\nnote = x\n") << listed.out;

  // The public keys alone check signatures and md5 blocks, and say so; a
  // version without its public key fails.
  const std::string keys_only = dir_ + "/keys-only";
  const std::string v2_key_only = dir_ + "/v2-key-only";
  ASSERT_EQ(system(("mkdir '" + keys_only + "' '" + v2_key_only + "' && cp '" + set +
                    "/rsa_pub.pem' '" + set + "/new_rsa_pub.pem' '" + keys_only + "/' && cp '" +
                    set + "/new_rsa_pub.pem' '" + v2_key_only + "/'")
                       .c_str()),
            0);
  Bytes v1_tampered = bdtest::read_bytes(dir_ + "/v1.img");
  v1_tampered[56600] ^= 1;  // in the digested region, outside the payload
  write(dir_ + "/v1-tampered.img", std::string(v1_tampered.begin(), v1_tampered.end()));
  const Outcome signatures =
      tool({"verify", dir_ + "/v1.img", dir_ + "/v2.img", dir_ + "/tampered.img",
            dir_ + "/v1-tampered.img", dir_ + "/unsigned.img", dir_ + "/short.img", "--keys",
            keys_only});
  EXPECT_EQ(signatures.status, 1) << signatures.err;
  EXPECT_EQ(signatures.out,
            dir_ + "/v1.img: OK (version 1, md5 block only; the payload was not decrypted)\n" +
                dir_ + "/v2.img: OK (version 2, signature only; the payload was not decrypted)\n" +
                dir_ + "/tampered.img: FAILED (version 2, the signature does not verify)\n" + dir_ +
                "/v1-tampered.img: FAILED (version 1, the md5 block does not verify)\n" + dir_ +
                "/unsigned.img: FAILED (version 2, the signature does not verify)\n" + dir_ +
                "/short.img: FAILED (an image has 56982 bytes, this one 5)\n");
  const Outcome good_signatures =
      tool({"verify", dir_ + "/v1.img", dir_ + "/v2.img", "--keys", keys_only});
  EXPECT_EQ(good_signatures.status, 0) << good_signatures.out << good_signatures.err;
  for (const char *name : {"/tampered.img", "/v1-tampered.img", "/short.img"}) {
    const Outcome one = tool({"verify", dir_ + "/v2.img", dir_ + name, "--keys", keys_only});
    EXPECT_EQ(one.status, 1) << name;
    EXPECT_NE(one.out.find(dir_ + name + ": FAILED ("), std::string::npos) << one.out;
  }
  const Outcome one_key =
      tool({"verify", dir_ + "/v2.img", dir_ + "/v1.img", "--keys", v2_key_only});
  EXPECT_EQ(one_key.status, 1);
  EXPECT_EQ(one_key.out,
            dir_ + "/v2.img: OK (version 2, signature only; the payload was not decrypted)\n" +
                dir_ + "/v1.img: FAILED (no public key for version 1 in " + v2_key_only + ")\n");
  // A public key of the wrong size stops the run before any image.
  const std::string wrong_key = dir_ + "/wrong-key";
  ASSERT_EQ(system(("mkdir '" + wrong_key + "' && cp " + BDINFO_TEST_KEYS_DIR +
                    "/rsa_sign_pub.pem '" + wrong_key + "/new_rsa_pub.pem'")
                       .c_str()),
            0);
  const Outcome wrong = tool({"verify", dir_ + "/v2.img", "--keys", wrong_key});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err,
            "bdinfo-image: " + wrong_key + "/new_rsa_pub.pem must hold an RSA-2048 public key\n");
  // A set with some passphrases but not all is a set with a file missing.
  ASSERT_EQ(system(("cp '" + set + "/key_passphrase' '" + v2_key_only + "/'").c_str()), 0);
  const Outcome partial = tool({"verify", dir_ + "/v2.img", "--keys", v2_key_only});
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE(partial.err.find("iv_passphrase"), std::string::npos) << partial.err;
  // inspect too, and with a set that holds the version-2 private key only.
  EXPECT_EQ(tool({"inspect", dir_ + "/v1.img", "--keys", set}).status, 0);
  const std::string v2_only = dir_ + "/v2-only";
  ASSERT_EQ(system(("mkdir '" + v2_only + "' && cd '" + set +
                    "' && cp key_passphrase iv_passphrase des_passphrase '" + v2_only +
                    "/' && cp " + BDINFO_TEST_KEYS_DIR + "/new_rsa_priv.pem '" + v2_only + "/'")
                       .c_str()),
            0);
  const Outcome inspected = tool({"inspect", dir_ + "/v2.img", "--keys", v2_only});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("signature: valid"), std::string::npos) << inspected.out;
}

TEST_F(ImageCommandTest, InspectJson) {
  write(dir_ + "/odd.txt",
        "mac = 02:00:00:00:00:01\nnote = say \"hi\" \\ \xC3\xA9 \xE9\x7F \xED\xA0\x80\n");
  ASSERT_EQ(create(2, dir_ + "/odd.img", {}, "odd.txt").status, 0);
  const Outcome run =
      tool({"inspect", dir_ + "/odd.img", "--keys", BDINFO_TEST_KEYS_DIR, "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"version\":2,\"authentic\":true,\"mac_field\":\"02:00:00:00:00:01\",\"records\":["
            "{\"name\":\"mac\",\"value\":\"02:00:00:00:00:01\"},"
            "{\"name\":\"note\",\"value\":\"say \\\"hi\\\" \\\\ \xC3\xA9 \\u00E9\\u007F "
            "\\u00ED\\u00A0\\u0080\"}]}\n");
  // A foreign image's lines as they are: one without " = " is a name alone,
  // the last one needs no line end; an image that does not authenticate is
  // listed and fails the command.
  const Bytes foreign = bdtest::make_image(1, "a line\nlast = v");
  Bytes tampered = foreign;
  tampered[56600] ^= 1;  // in the md5 block's region, outside the payload
  write(dir_ + "/foreign.img", std::string(foreign.begin(), foreign.end()));
  write(dir_ + "/tampered.img", std::string(tampered.begin(), tampered.end()));
  for (const bool authentic : {true, false}) {
    SCOPED_TRACE(authentic ? "authentic" : "tampered");
    const Outcome listed = tool({"inspect", dir_ + (authentic ? "/foreign.img" : "/tampered.img"),
                                 "--keys", BDINFO_TEST_KEYS_DIR, "--json"});
    EXPECT_EQ(listed.status, authentic ? 0 : 1) << listed.err;
    EXPECT_EQ(listed.out, std::string("{\"version\":1,\"authentic\":") +
                              (authentic ? "true" : "false") +
                              ",\"mac_field\":\"00:11:22:33:44:55\",\"records\":["
                              "{\"name\":\"a line\",\"value\":\"\"},"
                              "{\"name\":\"last\",\"value\":\"v\"}]}\n");
    const Outcome text = tool({"inspect", dir_ + (authentic ? "/foreign.img" : "/tampered.img"),
                               "--keys", BDINFO_TEST_KEYS_DIR});
    EXPECT_EQ(text.status, authentic ? 0 : 1) << text.err;
    EXPECT_EQ(text.out, std::string("version: 1\nmd5 block: ") + (authentic ? "valid" : "INVALID") +
                            "\nmac field: 00:11:22:33:44:55\nrecords:\na line\nlast = v\n");
  }
}

TEST_F(ImageCommandTest, TheDebugTokenIsTheDevicesOwn) {
  const std::string identifier = "0123456789abcdef0123456789abcdef\n";
  write(dir_ + "/flash_uuid", identifier);
  const std::string hmac = "9f2c3a";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {"the file, its newline included",
       {"--identifier", dir_ + "/flash_uuid"},
       bdtest::debug_token(identifier, hmac)},
      {"the text as given",
       {"--identifier-text", identifier.substr(0, 32)},
       bdtest::debug_token(identifier.substr(0, 32), hmac)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"token", "--keys", BDINFO_TEST_KEYS_DIR, "--hmac", hmac};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);  // no newline: the device compares the whole file
    args.insert(args.end(), {"-o", dir_ + "/rom_dbg"});
    unlink((dir_ + "/rom_dbg").c_str());
    ASSERT_EQ(tool(args).status, 0);
    EXPECT_EQ(text_of(dir_ + "/rom_dbg"), c.expected);
  }
  EXPECT_NE(cases[0].expected, cases[1].expected);
  // Identifiers and keys the device could never match, each refused with
  // its own reason and no token written.
  write(dir_ + "/zero_uuid", std::string("01234567\0"
                                         "89abcdef",
                                         17));
  const struct {
    const char *what;
    std::vector<std::string> args;
    const char *message;
  } refused[] = {
      {"7 characters", {"--hmac", hmac, "--identifier-text", "1234567"}, "has 7 bytes"},
      {"129 characters",
       {"--hmac", hmac, "--identifier-text", std::string(129, 'a')},
       "has 129 bytes"},
      {"a zero byte", {"--hmac", hmac, "--identifier", dir_ + "/zero_uuid"}, "zero byte"},
      {"hmac with a line end",
       {"--hmac", "9f2c\n3a", "--identifier-text", "12345678"},
       "--hmac: the value holds a line end"},
      {"hmac starting with a blank",
       {"--hmac", " 9f2c3a", "--identifier-text", "12345678"},
       "--hmac: the value starts with white space"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"token", "--keys", BDINFO_TEST_KEYS_DIR};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir_ + "/refused_dbg"});
    const Outcome run = tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(access((dir_ + "/refused_dbg").c_str(), F_OK), -1);
  }
  {
    std::vector<std::string> args = {"token",
                                     "--keys",
                                     BDINFO_TEST_KEYS_DIR,
                                     "--hmac",
                                     hmac,
                                     "--identifier-text",
                                     std::string(128, 'a')};
    EXPECT_EQ(tool(args).out, bdtest::debug_token(std::string(128, 'a'), hmac)) << "128 fit";
    args.back() = "12345678";
    EXPECT_EQ(tool(args).out, bdtest::debug_token("12345678", hmac)) << "8 fit";
  }
  const Outcome both = tool({"token", "--keys", BDINFO_TEST_KEYS_DIR, "--hmac", hmac,
                             "--identifier", dir_ + "/flash_uuid", "--identifier-text", "x"});
  EXPECT_EQ(both.status, 2);
}

// The fingerprint of a PEM key as the command names it: the SHA-256 of
// its DER SubjectPublicKeyInfo, whatever form the file has.
std::string pem_fingerprint(const std::string &path) {
  const Bytes pem = bdtest::read_bytes(path);
  RSA *key = nullptr;
  for (int form = 0; form < 3 && key == nullptr; ++form) {
    BIO *source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key = form == 0   ? PEM_read_bio_RSAPrivateKey(source, nullptr, nullptr, const_cast<char *>(""))
          : form == 1 ? PEM_read_bio_RSA_PUBKEY(source, nullptr, nullptr, nullptr)
                      : PEM_read_bio_RSAPublicKey(source, nullptr, nullptr, nullptr);
    BIO_free(source);
  }
  if (key == nullptr) return "(" + path + " holds no RSA key)";
  unsigned char *der = nullptr;
  const int length = i2d_RSA_PUBKEY(key, &der);
  RSA_free(key);
  const Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bdtest::sha256_hex(bytes);
}

// A signing key that is not the set's is refused before anything is
// written, by create and batch, for both versions, with both fingerprints
// named: a device built with the set would refuse every image it signed. So
// is a set whose own private key is not the one of its public key. The
// signer that is the set's signs, and the manifest names its fingerprint.
TEST_F(ImageCommandTest, ASigningKeyThatIsNotTheSetsIsRefusedBeforeAnythingIsWritten) {
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  const std::string other = dir_ + "/other";
  const Outcome made = tool({"keygen", "--out", other});
  ASSERT_EQ(made.status, 0) << made.err;
  // A set whose version-2 public key is another set's.
  const std::string mixed = dir_ + "/mixed";
  ASSERT_EQ(system(("mkdir -m 700 '" + mixed + "' && cp -r " + keys + "/. '" + mixed +
                    "/' && cp '" + other + "/new_rsa_pub.pem' '" + mixed + "/'")
                       .c_str()),
            0);
  write(dir_ + "/devices.csv", "mac,serial\n02:00:00:00:00:01,SN-1\n02:00:00:00:00:02,SN-2\n");
  struct Case {
    const char *what;
    int version;
    std::string set;
    std::string sign_key;  // empty: the set's own private key
    std::string signer;    // the PEM file of the signer's key
  };
  const std::string other_private = other + "/factory-private/";
  const Case cases[] = {
      {"another set's version-2 key", 2, keys, other_private + "new_rsa_priv.pem",
       other_private + "new_rsa_priv.pem"},
      {"another set's version-1 key", 1, keys, other_private + "rsa_priv.pem",
       other_private + "rsa_priv.pem"},
      {"a set whose private key is not its public key's", 2, mixed, "", keys + "/new_rsa_priv.pem"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const char *file = c.version == 2 ? "new_rsa_pub.pem" : "rsa_pub.pem";
    const std::string refusal =
        "the signing key is not the set's: its public key is sha256:" + pem_fingerprint(c.signer) +
        ", the version-" + std::to_string(c.version) + " key of " + c.set + " (" + file +
        ") is sha256:" + pem_fingerprint(c.set + "/" + file);
    std::vector<std::string> sign;
    if (!c.sign_key.empty()) sign = {"--sign-key", c.sign_key};
    std::vector<std::string> create_args = {"create",
                                            "--version",
                                            std::to_string(c.version),
                                            "--records",
                                            dir_ + "/records.txt",
                                            "--keys",
                                            c.set,
                                            "-o",
                                            dir_ + "/out.img"};
    create_args.insert(create_args.end(), sign.begin(), sign.end());
    const Outcome created = tool(create_args);
    EXPECT_EQ(created.status, 1);
    EXPECT_NE(created.err.find(refusal), std::string::npos) << created.err;
    EXPECT_EQ(access((dir_ + "/out.img").c_str(), F_OK), -1);
    std::vector<std::string> batch_args = {
        "batch",        "--devices", dir_ + "/devices.csv",     "--keys",
        c.set,          "--version", std::to_string(c.version), "-o",
        dir_ + "/batch"};
    batch_args.insert(batch_args.end(), sign.begin(), sign.end());
    const Outcome batched = tool(batch_args);
    EXPECT_EQ(batched.status, 1);
    EXPECT_NE(batched.err.find(refusal), std::string::npos) << batched.err;
    EXPECT_EQ(access((dir_ + "/batch").c_str(), F_OK), -1) << "the batch wrote its directory";
  }
  // A set that holds neither half of the version's key cannot vouch for one.
  const std::string keyless = dir_ + "/keyless";
  ASSERT_EQ(
      system(("mkdir '" + keyless + "' && cd " + keys +
              " && cp key_passphrase iv_passphrase des_passphrase dbg_suffix '" + keyless + "/'")
                 .c_str()),
      0);
  const Outcome unchecked =
      tool({"create", "--version", "2", "--records", dir_ + "/records.txt", "--keys", keyless, "-o",
            dir_ + "/out.img", "--sign-key", keys + "/new_rsa_priv.pem"});
  EXPECT_EQ(unchecked.status, 1);
  EXPECT_EQ(unchecked.err, "bdinfo-image: " + keyless +
                               " has no new_rsa_pub.pem (nor the private key) to check the "
                               "signing key against\n");
  EXPECT_EQ(access((dir_ + "/out.img").c_str(), F_OK), -1);
  // The set's own key, given as a file: signed, and named in the manifest.
  const Outcome own =
      tool({"batch", "--devices", dir_ + "/devices.csv", "--keys", keys, "--version", "2", "-o",
            dir_ + "/batch", "--sign-key", keys + "/new_rsa_priv.pem"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_NE(text_of(dir_ + "/batch/manifest.txt")
                .find("public-key-sha256 " + pem_fingerprint(keys + "/new_rsa_priv.pem") + "\n"),
            std::string::npos);
}

// Every command that prints checks that its output reached standard
// output: on a full device (/dev/full) it fails with a message and exit 1,
// never 0 with the answer lost. Commands that write files only (keygen,
// batch, create -o FILE) print nothing there and still succeed.
TEST_F(ImageCommandTest, AFullStandardOutputFailsEveryCommand) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  const std::string tool_path = BDINFO_IMAGE_TOOL;
  ASSERT_EQ(create(2, dir_ + "/v2.img").status, 0);
  ASSERT_EQ(create(2, dir_ + "/unsigned.img", {"--unsigned"}).status, 0);
  Bytes digest(32);
  const Bytes unsigned_image = bdtest::read_bytes(dir_ + "/unsigned.img");
  SHA256(unsigned_image.data(), 0xDCF4, digest.data());
  write(dir_ + "/good.sig", sign_apart(2, digest));
  write(dir_ + "/devices.csv", "mac,serial\n02:00:00:00:00:01,SN-1\n");
  struct Case {
    const char *what;
    std::string args;
    int status;
  };
  const std::string in = " '" + dir_ + "/";
  const Case cases[] = {
      {"create -o -", "create --version 2 --records" + in + "records.txt' --keys " + keys + " -o -",
       1},
      {"digest", "digest" + in + "unsigned.img'", 1},
      {"attach -o -",
       "attach" + in + "unsigned.img' --signature" + in + "good.sig' --keys " + keys + " -o -", 1},
      {"verify", "verify" + in + "v2.img' --keys " + keys, 1},
      {"inspect", "inspect" + in + "v2.img' --keys " + keys, 1},
      {"inspect --json", "inspect" + in + "v2.img' --keys " + keys + " --json", 1},
      {"token", "token --keys " + keys + " --identifier-text 0123456789abcdef --hmac 00", 1},
      {"--help", "--help", 1},
      {"--version", "--version", 1},
      {"a command's --help", "digest --help", 1},
      {"keygen, files only", "keygen --out" + in + "set'", 0},
      {"batch, files only",
       "batch --devices" + in + "devices.csv' --keys " + keys + " --version 2 -o" + in + "out'", 0},
      {"create -o FILE, files only",
       "create --version 2 --records" + in + "records.txt' --keys " + keys + " -o" + in +
           "file.img'",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    const int status = run(tool_path + " " + c.args + " >/dev/full", &err);
    EXPECT_EQ(status, c.status) << err;
    if (c.status == 1) {
      EXPECT_NE(err.find("bdinfo-image: "), std::string::npos) << err;
      EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("standard output"), std::string::npos) << err;
    }
  }
}

// Every file a command writes is checked to its end: on a file system with
// no room left (a full tmpfs of a private mount namespace) each command
// fails with the system's reason and leaves no file behind.
TEST_F(ImageCommandTest, AFullFileSystemFailsEveryCommandThatWritesFiles) {
  const std::string unshare = "unshare --user --map-root-user --mount";
  const std::string full = dir_ + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  if (system((unshare + " mount -t tmpfs none " + full + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs in a user and mount namespace here";
  }
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  const std::string tool_path = BDINFO_IMAGE_TOOL;
  ASSERT_EQ(create(2, dir_ + "/unsigned.img", {"--unsigned"}).status, 0);
  Bytes digest(32);
  const Bytes unsigned_image = bdtest::read_bytes(dir_ + "/unsigned.img");
  SHA256(unsigned_image.data(), 0xDCF4, digest.data());
  write(dir_ + "/good.sig", sign_apart(2, digest));
  write(dir_ + "/devices.csv", "mac,serial\n02:00:00:00:00:01,SN-1\n");
  const std::string in = " " + dir_ + "/";
  const std::string out = " " + full + "/out";
  const struct {
    const char *what;
    std::string args;
  } cases[] = {
      {"create", "create --version 2 --records" + in + "records.txt --keys " + keys + " -o" + out},
      {"digest -o", "digest" + in + "unsigned.img -o" + out},
      {"attach",
       "attach" + in + "unsigned.img --signature" + in + "good.sig --keys " + keys + " -o" + out},
      {"token -o",
       "token --keys " + keys + " --identifier-text 0123456789abcdef --hmac 00 -o" + out},
      {"keygen", "keygen --out" + out},
      {"batch", "batch --devices" + in + "devices.csv --keys " + keys + " --version 2 -o" + out},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The file system filled up before the command, and what is left on it
    // listed after it, from inside the namespace.
    const std::string script = "mount -t tmpfs -o size=64k none " + full +
                               " && { dd if=/dev/zero of=" + full + "/fill bs=4k 2>/dev/null; " +
                               tool_path + " " + c.args + "; status=$?; find " + full +
                               " -type f > " + dir_ + "/left.txt; exit $status; }";
    std::string err;
    const int status = run(unshare + " sh -c '" + script + "'", &err);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(text_of(dir_ + "/left.txt"), full + "/fill\n");
  }
}

// Arguments as getopt_long takes them: "--name=value" as "--name value",
// options after the operands, "--" before an operand that looks like an
// option; a usage error shows the command's usage alone.
TEST_F(ImageCommandTest, ArgumentsParseAsEveryGetoptLongProgramsDo) {
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  ASSERT_EQ(create(2, dir_ + "/spaced.img").status, 0);
  const Outcome joined = tool({"create", "--version=2", "--records=" + dir_ + "/records.txt",
                               "--keys=" + keys, "--output=" + dir_ + "/joined.img"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(bdtest::read_bytes(dir_ + "/joined.img"), bdtest::read_bytes(dir_ + "/spaced.img"));
  write(dir_ + "/-odd.img", text_of(dir_ + "/spaced.img"));
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const std::string image = dir_ + "/spaced.img";
  const std::string ok = image + ": OK (version 2)\n";
  const Case cases[] = {
      {"options after the operands", {"verify", image, "--keys", keys}, 0, ok, ""},
      {"options before the operands", {"verify", "--keys", keys, image}, 0, ok, ""},
      {"an abbreviated option", {"verify", "--ke=" + keys, image}, 0, ok, ""},
      {"-- before an operand like an option",
       {"verify", "--keys", keys, "--", "-odd.img"},
       0,
       "-odd.img: OK (version 2)\n",
       ""},
      {"an operand like an option without --",
       {"verify", "--keys", keys, "-odd.img"},
       2,
       "",
       "verify has no option -o"},
      {"an unknown option letter of a group, even a control character",
       {"verify", image, "--keys", keys, "-\x01x"},
       2,
       "",
       "bdinfo-image: verify has no option -\x01\n"},
      {"an ambiguous option",
       {"token", "--keys", keys, "--hmac", "00", "--ident", "x"},
       2,
       "",
       "option --ident of token is ambiguous"},
      {"an ambiguous option of one letter",
       {"token", "--keys", keys, "--hmac", "00", "--i", "x"},
       2,
       "",
       "option --i of token is ambiguous"},
      {"a value to a flag",
       {"inspect", image, "--keys", keys, "--json=yes"},
       2,
       "",
       "option --json takes no value"},
      {"a missing value", {"verify", image, "--keys"}, 2, "", "option --keys needs a value"},
      {"a missing value of -o", {"digest", image, "-o"}, 2, "", "option -o needs a value"},
      {"a missing value of --output",
       {"digest", image, "--output"},
       2,
       "",
       "bdinfo-image: option --output needs a value\n"},
      {"a missing value of -o behind -h",
       {"digest", image, "-ho"},
       2,
       "",
       "bdinfo-image: option -o needs a value\n"},
      {"an option twice",
       {"verify", image, "--keys", keys, "--keys=" + keys},
       2,
       "",
       "option --keys given twice"},
      {"no image to attach",
       {"attach", "--keys", keys},
       2,
       "",
       "attach needs an unsigned image file"},
      {"no image to verify", {"verify", "--keys", keys}, 2, "", "verify needs image files"},
      {"no image to inspect", {"inspect", "--keys", keys}, 2, "", "inspect needs an image file"},
      {"the usage of the command alone",
       {"digest"},
       2,
       "",
       "usage: bdinfo-image digest FILE [-o FILE] [--force]\n(bdinfo-image digest --help"},
      {"--help after other options",
       {"batch", "--jobs", "2", "--help"},
       0,
       "usage: bdinfo-image batch",
       ""},
  };
  // In the directory, for the operand "-odd.img".
  char previous[4096];
  ASSERT_EQ(getcwd(previous, sizeof previous), previous);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.status == 2) {
      // One command's usage, not the list of all.
      EXPECT_EQ(run.err.find("bdinfo-image create"), std::string::npos) << run.err;
    }
  }
  ASSERT_EQ(chdir(previous), 0);
}

// Each option a command needs, left out in turn: a usage error naming it,
// nothing written.
TEST_F(ImageCommandTest, EachNeededOptionLeftOutIsNamed) {
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  const std::string image = dir_ + "/spaced.img";
  const std::string out = dir_ + "/made";
  struct Case {
    std::vector<std::string> before;                           // the command, its operands
    std::vector<std::pair<std::string, std::string>> options;  // each needed
  };
  const Case cases[] = {
      {{"create"},
       {{"--version", "2"},
        {"--records", dir_ + "/records.txt"},
        {"--keys", keys},
        {"--output", out}}},
      {{"attach", image}, {{"--signature", dir_ + "/sig"}, {"--keys", keys}, {"--output", out}}},
      {{"verify", image}, {{"--keys", keys}}},
      {{"inspect", image}, {{"--keys", keys}}},
      {{"batch"},
       {{"--devices", dir_ + "/devices.csv"},
        {"--keys", keys},
        {"--version", "2"},
        {"--output", out}}},
      {{"token", "--identifier-text", "0123456789"}, {{"--keys", keys}, {"--hmac", "00"}}},
      {{"keygen"}, {{"--out", out}}},
  };
  for (const Case &c : cases) {
    for (size_t left_out = 0; left_out < c.options.size(); ++left_out) {
      const std::string &name = c.options[left_out].first;
      SCOPED_TRACE(c.before.front() + " without " + name);
      std::vector<std::string> args = c.before;
      for (size_t i = 0; i < c.options.size(); ++i) {
        if (i == left_out) continue;
        args.push_back(c.options[i].first);
        args.push_back(c.options[i].second);
      }
      const Outcome run = tool(args);
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.before.front() == "keygen" ? "keygen takes --out DIR"
                                                          : c.before.front() + " needs " + name),
                std::string::npos)
          << run.err;
      EXPECT_EQ(access(out.c_str(), F_OK), -1) << "something was written";
    }
  }
}

// An input that cannot be read, of each command: its own error, as the
// cause (not what a later step makes of an empty input), and nothing
// written.
TEST_F(ImageCommandTest, AnUnreadableInputIsTheErrorShown) {
  const std::string keys = BDINFO_TEST_KEYS_DIR;
  const std::string image = dir_ + "/spaced.img";
  ASSERT_EQ(create(2, image).status, 0);
  const std::string missing = dir_ + "/missing";
  const std::string empty = dir_ + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  const std::string out = dir_ + "/made";
  const struct Case {
    std::vector<std::string> args;
    std::string unread;  // the path named
  } cases[] = {
      {{"create", "--version", "2", "--records", missing, "--keys", keys, "-o", out}, missing},
      {{"create", "--version", "2", "--records", dir_ + "/records.txt", "--keys", empty, "-o", out},
       empty + "/key_passphrase"},
      {{"create", "--version", "2", "--records", dir_ + "/records.txt", "--keys", keys,
        "--sign-key", missing, "-o", out},
       missing},
      {{"digest", missing}, missing},
      {{"attach", missing, "--signature", image, "--keys", keys, "-o", out}, missing},
      {{"attach", image, "--signature", missing, "--keys", keys, "-o", out}, missing},
      {{"attach", image, "--signature", image, "--keys", empty, "-o", out},
       empty + "/key_passphrase"},
      {{"inspect", missing, "--keys", keys}, missing},
      {{"inspect", image, "--keys", empty}, empty + "/key_passphrase"},
      {{"batch", "--devices", missing, "--keys", keys, "--version", "2", "-o", out}, missing},
      {{"token", "--keys", keys, "--identifier", missing, "--hmac", "00"}, missing},
      {{"token", "--keys", empty, "--identifier-text", "0123456789", "--hmac", "00"},
       empty + "/dbg_suffix"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome run = tool(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "bdinfo-image: cannot read " + c.unread + ": No such file or directory\n");
    EXPECT_EQ(access(out.c_str(), F_OK), -1) << "something was written";
  }
  // A directory of no key at all verifies nothing.
  const Outcome keyless = tool({"verify", image, "--keys", empty});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.out, "");
  EXPECT_EQ(keyless.err, "bdinfo-image: " + empty +
                             " holds neither rsa_pub.pem nor new_rsa_pub.pem (nor passphrases)\n");
  // A file that is no image has no digest and no listing.
  write(dir_ + "/short.img", "short");
  const Outcome listed = tool({"inspect", dir_ + "/short.img", "--keys", keys});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err,
            "bdinfo-image: " + dir_ + "/short.img: an image has 56982 bytes, this one 5\n");
  for (const bool to_file : {false, true}) {
    std::vector<std::string> args = {"digest", dir_ + "/short.img"};
    if (to_file) args.insert(args.end(), {"-o", out});
    const Outcome run = tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "bdinfo-image: " + dir_ + "/short.img: not an image of version 1 or 2\n");
    EXPECT_EQ(access(out.c_str(), F_OK), -1) << "something was written";
  }
  // verify goes on to the next image and says which one failed.
  const Outcome verified = tool({"verify", missing, image, "--keys", keys});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out, missing + ": FAILED (cannot read " + missing +
                              ": No such file or directory)\n" + image + ": OK (version 2)\n");
}

TEST_F(ImageCommandTest, VersionAndHelpOfEveryCommand) {
  const Outcome version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("bdinfo-image ", 0), 0u) << version.out;
  // The usage of all commands: asked for on standard output, else with an
  // error on standard error.
  for (const char *help : {"--help", "-h", "help"}) {
    SCOPED_TRACE(help);
    const Outcome run = tool({help});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("usage: bdinfo-image create ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n       bdinfo-image token "), std::string::npos) << run.out;
  }
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{}, std::vector<std::string>{"no-such-command", "--help"}}) {
    const Outcome run = tool(words);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(words.empty() ? "bdinfo-image: no command given\nusage: bdinfo-image "
                                          : "bdinfo-image: unknown command no-such-command\n"
                                            "usage: bdinfo-image ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("\n       bdinfo-image token "), std::string::npos) << run.err;
  }
  for (const char *command :
       {"create", "digest", "attach", "verify", "inspect", "keygen", "batch", "token"}) {
    SCOPED_TRACE(command);
    const Outcome help = tool({command, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind(std::string("usage: bdinfo-image ") + command, 0), 0u) << help.out;
    // The signing key's forms are told where a command signs.
    const bool signs = strcmp(command, "create") == 0 || strcmp(command, "batch") == 0;
    EXPECT_EQ(help.out.find("\n  --sign-key KEY    sign with KEY") != std::string::npos, signs)
        << help.out;
    const Outcome unknown = tool({command, "--no-such-option"});
    EXPECT_EQ(unknown.status, 2);
    // The command's own message first: getopt_long prints none of its own.
    EXPECT_EQ(unknown.err.rfind(
                  std::string("bdinfo-image: ") + command + " has no option --no-such-option\n", 0),
              0u)
        << unknown.err;
  }
  // One operand more than a command takes: a usage error naming it.
  const struct {
    const char *command;
    int operands;
  } counts[] = {{"create", 0}, {"digest", 1}, {"attach", 1}, {"inspect", 1},
                {"keygen", 0}, {"batch", 0},  {"token", 0}};
  for (const auto &c : counts) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> args = {c.command};
    for (int i = 0; i < c.operands; ++i) args.push_back("image");
    args.push_back("stray");
    const Outcome run = tool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("bdinfo-image: unexpected argument stray\n", 0), 0u) << run.err;
  }
}

}  // namespace
