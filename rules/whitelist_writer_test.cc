/*
 * Compares the writers' output byte for byte with hand-written layouts, tries sizes just past each
 * limit, and checks that whole files are the header followed by their parts in order.
 */
#include "rules/whitelist_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelt::rules {
namespace {

TEST(WhitelistWriterTest, Version3RecordLayout) {
  const std::string r = WhitelistV3Record("/a.php", {0x01020304, 7});
  ASSERT_EQ(r.size(), kWhitelistV3RecordSize);
  EXPECT_EQ(r.substr(0, 4), std::string(4, '\0'));
  // The length 7 takes in the NUL after the six characters of the name.
  EXPECT_EQ(r.substr(4, 7), std::string("/a.php\0", 7));
  // 4096 - 6 = 4090 padding bytes come before the ids. The final zeros are the three high bytes of
  // 7 and the 30 unused slots.
  EXPECT_EQ(r.substr(4 + 6), std::string(4090, '\0') + "\x04\x03\x02\x01\x07" +
                                 std::string(3 + 30 * 4, '\0'));
  // A 4096-byte name fills its field without a NUL.
  EXPECT_EQ(WhitelistV3Record(std::string(4096, 'n'), {}).substr(4, 4096), std::string(4096, 'n'));
  EXPECT_THROW(WhitelistV3Record(std::string(4097, 'n'), {}), std::invalid_argument);
  EXPECT_THROW(WhitelistV3Record("x", std::vector<uint32_t>(33, 1)), std::invalid_argument);
}

TEST(WhitelistWriterTest, Version4EntryLayout) {
  // 2 length bytes, 3 for the name with its NUL, 1 count byte and 8 for the ids make 14.
  EXPECT_EQ(WhitelistV4Entry("ab", {0x11223344, 5}),
            std::string("\x03\x00" "ab\x00" "\x02" "\x44\x33\x22\x11" "\x05\x00\x00\x00", 14));
  EXPECT_EQ(WhitelistV4Entry("", {}), std::string("\x01\x00\x00\x00", 4));
  // Length 0x1234 and count 9 contradict the two name bytes and single id, yet are written as
  // given.
  EXPECT_EQ(WhitelistV4RawEntry(0x1234, "xy", 9, {1}),
            std::string("\x34\x12" "xy" "\x09" "\x01\x00\x00\x00", 9));
  EXPECT_THROW(WhitelistV4Entry("x", std::vector<uint32_t>(256, 1)), std::invalid_argument);
  // With its NUL this name would need length 65536, which 16 bits would wrap to 0.
  EXPECT_THROW(WhitelistV4Entry(std::string(65535, 'n'), {}), std::invalid_argument);
}

TEST(WhitelistWriterTest, FilesStartWithTheirVersion) {
  EXPECT_EQ(WhitelistHeader(0x01020304), "\x04\x03\x02\x01");
  const std::vector<WhitelistEntry> entries = {{"/a", {1}}, {"", {}}};
  EXPECT_EQ(WhitelistV3File(entries),
            WhitelistHeader(3) + WhitelistV3Record("/a", {1}) + WhitelistV3Record("", {}));
  EXPECT_EQ(WhitelistV4File(entries),
            WhitelistHeader(4) + WhitelistV4Entry("/a", {1}) + WhitelistV4Entry("", {}));
}

}  // namespace
}  // namespace zelt::rules
