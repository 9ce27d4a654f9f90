// The two queries through the shipped library, on images installed as the
// "bdinfo" partition: values by name, and the listing, which must be the
// text that fetching every record by position and printing it gives.
#include <openssl/bio.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>

#include <string>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

using namespace bdtest::layout;
using Bytes = std::vector<unsigned char>;

constexpr char kFill = 0x5A;
constexpr size_t kGuard = 64;  // bytes watched behind a listing buffer

const char kTwoRecords[] = "mac = 00:11:22:33:44:55\nfactory = 1\n";

class Queries : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

// The record text of the image last loaded, to the end of bdinfo_dec, as a
// NUL-terminated copy: what any reader may see of it.
std::string loaded_text() {
  return std::string(reinterpret_cast<const char *>(bdinfo_dec) + 4, BDINFO_SIZE - 4);
}

// The listing as the heading with the record count, then one "%s = %s\n"
// per record fetched by position with the bound 129, print it.
std::string listing_by_position(const std::string &text) {
  const int count = parse_info_list_count(text.c_str());
  std::string listing = "enc_fac_info:\ncount = " + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) {
    char name[BDINFO_NAME_SIZE] = {};
    char value[BDINFO_FIELD_SIZE] = {};
    EXPECT_EQ(0, parse_info_get_n(text.c_str(), BDINFO_FIELD_SIZE, i, name, value));
    listing += std::string(name) + " = " + value + "\n";
  }
  return listing;
}

// bdinfo_list_entry into a buffer of BDINFO_LIST_SIZE bytes filled with
// kFill and followed by a guard: the listing, having checked that nothing
// behind its terminator was written.
std::string list_entry(int *result) {
  std::vector<char> buffer(BDINFO_LIST_SIZE + kGuard, kFill);
  *result = bdinfo_list_entry(buffer.data());
  if (*result != 0) {
    EXPECT_EQ(std::string(buffer.size(), kFill), std::string(buffer.data(), buffer.size()));
    return "";
  }
  const size_t length = strnlen(buffer.data(), BDINFO_LIST_SIZE);
  EXPECT_LT(length, BDINFO_LIST_SIZE) << "the listing must fit BDINFO_LIST_SIZE";
  EXPECT_EQ(std::string(buffer.size() - length - 1, kFill),
            std::string(buffer.data() + length + 1, buffer.size() - length - 1))
      << "written behind the listing's terminator";
  return std::string(buffer.data(), length);
}

TEST_F(Queries, ListingOfTwoRecordsAndOfEmptyRecordText) {
  for (int version : {2, 1}) {
    SCOPED_TRACE(version);
    bdtest::install_partition(bdtest::make_image(version, kTwoRecords));
    int result = -1;
    EXPECT_EQ("enc_fac_info:\ncount = 2\nmac = 00:11:22:33:44:55\nfactory = 1\n",
              list_entry(&result));
    EXPECT_EQ(0, result);

    bdtest::install_partition(bdtest::make_image(version, ""));
    EXPECT_EQ("enc_fac_info:\ncount = 0\n", list_entry(&result));
    EXPECT_EQ(0, result);
    char value[BDINFO_FIELD_SIZE];
    memset(value, kFill, sizeof value);
    EXPECT_EQ(-1, bdinfo_get_value("mac", value));
    EXPECT_EQ(std::string(sizeof value, kFill), std::string(value, sizeof value));
  }
  EXPECT_TRUE(bdtest::take_log_messages().empty());
}

TEST_F(Queries, ValuesByName) {
  const std::string value128 = std::string(127, 'v') + "w";
  bdtest::install_partition(
      bdtest::make_image(2, "mac = 00:11:22:33:44:55\nlong = " + value128 + "\nfactory = 1\n"));
  struct Lookup {
    const char *name;
    int result;
    std::string value;
  };
  const Lookup lookups[] = {
      {"mac", 0, "00:11:22:33:44:55"},
      {"long", 0, value128},  // exactly 128 characters: whole and terminated
      {"factory", 0, "1"},
      {"fact", -1, ""},
      {"fuuid", -1, ""},
  };
  for (const Lookup &l : lookups) {
    SCOPED_TRACE(l.name);
    char value[BDINFO_FIELD_SIZE + kGuard];
    memset(value, kFill, sizeof value);
    EXPECT_EQ(l.result, bdinfo_get_value(l.name, value));
    const std::string untouched(kGuard, kFill);
    EXPECT_EQ(untouched, std::string(value + BDINFO_FIELD_SIZE, kGuard));
    if (l.result == 0) {
      EXPECT_EQ(l.value, std::string(value));
      EXPECT_EQ(std::string(BDINFO_FIELD_SIZE - l.value.size(), '\0'),
                std::string(value + l.value.size(), BDINFO_FIELD_SIZE - l.value.size()));
    } else {
      EXPECT_EQ(std::string(BDINFO_FIELD_SIZE, kFill), std::string(value, BDINFO_FIELD_SIZE));
    }
  }
}

TEST_F(Queries, EveryCallReadsThePartitionAgain) {
  bdtest::install_partition(bdtest::make_image(2, "factory = 1\n"));
  char value[BDINFO_FIELD_SIZE] = {};
  ASSERT_EQ(0, bdinfo_get_value("factory", value));
  EXPECT_STREQ("1", value);
  bdtest::install_partition(bdtest::make_image(1, "factory = 0\n"));
  ASSERT_EQ(0, bdinfo_get_value("factory", value));
  EXPECT_STREQ("0", value);
  int result = -1;
  EXPECT_EQ("enc_fac_info:\ncount = 1\nfactory = 0\n", list_entry(&result));

  // No partition and no file: nothing loads, nothing is written.
  bdtest::reset_platform();
  memset(value, kFill, sizeof value);
  EXPECT_EQ(-1, bdinfo_get_value("factory", value));
  EXPECT_EQ(std::string(sizeof value, kFill), std::string(value, sizeof value));
  EXPECT_EQ("", list_entry(&result));
  EXPECT_EQ(-1, result);
}

TEST_F(Queries, WorstCaseListingFitsListSize) {
  // The densest records, then one whose advance overshoots its line by the
  // most the format allows (no blank after the equals sign, no newline) and
  // that ends at the zero bytes behind the payload: the listing is two bytes
  // longer than the whole payload, plus the heading.
  std::string records;
  while (records.size() + 6 + 10 <= BDINFO_PAYLOAD_SIZE) records += "a = b\n";
  records += "z =" + std::string(BDINFO_PAYLOAD_SIZE - records.size() - 3, 'y');
  ASSERT_EQ(size_t{BDINFO_PAYLOAD_SIZE}, records.size());
  bdtest::install_partition(bdtest::make_image(2, records));

  int result = -1;
  const std::string listing = list_entry(&result);
  ASSERT_EQ(0, result);
  const std::string expected = listing_by_position(loaded_text());
  EXPECT_EQ(expected, listing);
  const std::string heading = "enc_fac_info:\ncount = 9426\n";
  EXPECT_EQ(heading.size() + BDINFO_PAYLOAD_SIZE + 2, listing.size());
  EXPECT_EQ("z = " + records.substr(records.size() - 7) + "\n",
            listing.substr(listing.size() - 12));
}

// The 12 bytes behind the payload, made to read as a record, and the
// image authenticated again where they are covered (version 1 digests
// them; version 2 does not sign them).
Bytes with_gap(int version, const std::string &records, const std::string &gap) {
  Bytes image = bdtest::make_image(version, records);
  memcpy(image.data() + kGapOffset, gap.data(), gap.size());
  if (version == 1) {
    const std::string &pem = *bdtest::test_keys()->rsa_priv_pem;
    BIO *source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    RSA *key = PEM_read_bio_RSAPrivateKey(source, nullptr, nullptr, nullptr);
    BIO_free(source);
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(image.data(), kMd5BlockOffset, digest);
    EXPECT_EQ(128, RSA_private_encrypt(sizeof digest, digest, image.data() + kMd5BlockOffset, key,
                                       RSA_PKCS1_PADDING));
    RSA_free(key);
  }
  return image;
}

TEST_F(Queries, RecordsEndWithThePayload) {
  // Records over the whole payload without a zero byte, the last one ending
  // exactly at the payload's end, and "factory = 1\n" in the 12 bytes behind
  // it: that line is not record text, whatever the version.
  std::string records;
  while (records.size() + 6 + 64 <= BDINFO_PAYLOAD_SIZE) records += "a = b\n";
  const size_t count = records.size() / 6 + 1;
  const std::string last_value(BDINFO_PAYLOAD_SIZE - records.size() - 5, 'y');
  records += "z = " + last_value + "\n";
  ASSERT_EQ(size_t{BDINFO_PAYLOAD_SIZE}, records.size());
  ASSERT_EQ(kGapSize, strlen("factory = 1\n"));

  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    bdtest::install_partition(with_gap(version, records, "factory = 1\n"));
    ASSERT_EQ(version, bdinfo_version());

    char value[BDINFO_FIELD_SIZE] = {};
    EXPECT_EQ(-1, bdinfo_get_value("factory", value));
    EXPECT_EQ(0, bdinfo_get_value("z", value));
    EXPECT_EQ(last_value, value);
    int result = -1;
    const std::string listing = list_entry(&result);
    ASSERT_EQ(0, result);
    const std::string heading = "enc_fac_info:\ncount = " + std::to_string(count) + "\n";
    EXPECT_EQ(heading, listing.substr(0, heading.size()));
    EXPECT_EQ("z = " + last_value + "\n", listing.substr(listing.size() - last_value.size() - 5));
  }
}

}  // namespace
