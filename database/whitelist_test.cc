#include "zelt/whitelist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "database/whitelist_internal.h"
#include "rules/whitelist_writer.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

using testing::TempDir;
using rules::WhitelistEntry;
using rules::WhitelistHeader;
using rules::WhitelistV3File;
using rules::WhitelistV3Record;
using rules::WhitelistV4Entry;
using rules::WhitelistV4File;
using rules::WhitelistV4RawEntry;
using rules::WriteWhitelistFile;

// Version 4 entries of exactly `bytes` bytes together (at least 9), each with one identifier
// and a name of its own; names are at most 60000 bytes, since name_len has 16 bits.
std::string V4Padding(size_t bytes) {
  std::string out;
  char letter = 'a';
  while (bytes > 0) {
    size_t name = bytes - 8;
    if (name > 60000) name = (bytes - 60008 >= 9) ? 60000 : 50000;
    out += WhitelistV4Entry(std::string(name, letter++), {1});
    bytes -= name + 8;
  }
  return out;
}

std::string Address(const void *p) {
  char text[64];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

class WhitelistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
  }
  void TearDown() override {
    zelt_free_rules_whitelist(&map_);
    ResetLibraryState();
  }

  // Writes bytes to a fresh file and loads it into map_ (emptied first), with a listing.
  std::string Load(const std::string &bytes) {
    zelt_free_rules_whitelist(&map_);
    const std::string path = dir_.File("wl");
    WriteWhitelistFile(path, bytes);
    return LoadPath(path);
  }

  std::string LoadPath(const std::string &path) {
    const std::string listing = dir_.File("listing");
    const int fd = open(listing.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    zelt_read_whitelist_from_file2(&map_, path.c_str(), fd);
    close(fd);
    return rules::ReadFile(listing);
  }

  // The list stored for name, or NULL.
  const unsigned char *List(const char *name) {
    const void *value = map_get_(&map_.head, name);
    return value == nullptr ? nullptr : DecodePointer<const unsigned char>(value);
  }

  static std::vector<uint32_t> Ids(const unsigned char *ids, size_t n) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(DecodeFixed32(ids + 4 * i));
    return out;
  }
  static std::vector<uint32_t> V4Ids(const unsigned char *list) { return Ids(list + 1, list[0]); }

  // Makes name the current script, its list taken from map_.
  void SetScript(const char *name) { zelt_set_cur_php_fname(name, &map_, 1); }

  TempDir dir_;
  typed_map map_{};
};

// ---- version 3 ------------------------------------------------------------------------------

TEST_F(WhitelistTest, Version3RecordCountFollowsFileSize) {
  const std::string one = WhitelistV3Record("/a.php", {1});
  const struct {
    std::string bytes;
    uint32_t entries;
  } cases[] = {
      {WhitelistHeader(3), 0},
      {WhitelistHeader(3) + one + "x", 0},
      {WhitelistHeader(3) + one.substr(0, one.size() - 1), 0},
      {WhitelistHeader(3) + one, 1},
      {WhitelistHeader(3) + one + WhitelistV3Record("/b.php", {2}), 2},
  };
  for (const auto &c : cases) {
    Load(c.bytes);
    EXPECT_EQ(Whitelist().whitelist_api_ver, 3u);
    EXPECT_EQ(map_.head.entry_count, c.entries) << "file size " << c.bytes.size();
  }
}

TEST_F(WhitelistTest, Version3SortsDescendingAndListsInFileOrder) {
  const std::string listing =
      Load(WhitelistV3File({{"/a.php", {5, 0, 9, 7}}, {"/b.php", {}}}));
  const unsigned char *a = List("/a.php");
  ASSERT_NE(a, nullptr);
  std::vector<uint32_t> expected = {9, 7, 5};
  expected.resize(32, 0);
  EXPECT_EQ(Ids(a, 32), expected);
  EXPECT_EQ(a, Whitelist().wl_buffer + 4 + 4 + 4096);
  const unsigned char *b = List("/b.php");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Ids(b, 32), std::vector<uint32_t>(32, 0));
  EXPECT_EQ(listing, "---\n# API_VER: 3\n\"/a.php\":\n# rules padding ok [" + Address(a) +
                         "]\n- 5\n- 9\n- 7\n\"/b.php\": []\n...\n");
}

TEST_F(WhitelistTest, Version3NameWithoutNulEndsTheWalk) {
  // A file larger than the static buffer lives in a heap buffer of exactly its size, so a read
  // past the last record would be caught by AddressSanitizer.
  std::string bytes = WhitelistHeader(3);
  for (int i = 0; i < 23; ++i) bytes += WhitelistV3Record("/s" + std::to_string(i), {1});
  bytes += WhitelistV3Record(std::string(4096, 'n'), std::vector<uint32_t>(32, 0x01010101));
  ASSERT_GE(bytes.size(), kWlStaticBufferSize);
  const std::string listing = Load(bytes);
  EXPECT_NE(Whitelist().wl_buffer, Whitelist().wl_static_buffer);
  EXPECT_EQ(map_.head.entry_count, 23u);
  EXPECT_EQ(listing.find("nnnn"), std::string::npos);
  EXPECT_TRUE(listing.ends_with("- 1\n...\n"));
}

// ---- version 4 ------------------------------------------------------------------------------

TEST_F(WhitelistTest, Version4StoresCountByteAndSortsIdentifiers) {
  Load(WhitelistV4File({{"/a.php", {3, 0, 40, 12}}, {"/b.php", {}}, {"/c.php", {1}}}));
  EXPECT_EQ(Whitelist().whitelist_api_ver, 4u);
  ASSERT_EQ(map_.head.entry_count, 3u);
  const unsigned char *a = List("/a.php");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, Whitelist().wl_buffer + 4 + 2 + 7);  // the count byte
  EXPECT_EQ(V4Ids(a), (std::vector<uint32_t>{40, 12, 3, 0}));
  const unsigned char *b = List("/b.php");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[0], 0);
}

// Short lists and long ones (beyond 32 identifiers), with repeated identifiers and zeros, all
// end up in descending order.
TEST_F(WhitelistTest, Version4SortsListsOfEveryLengthDescending) {
  std::vector<WhitelistEntry> entries;
  uint32_t x = 12345;
  for (const size_t n : {1, 2, 3, 16, 31, 32, 33, 100, 255}) {
    WhitelistEntry e{"/n" + std::to_string(n) + ".php", {}};
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245 + 12345;
      e.ids.push_back(i % 5 == 4 ? 0 : (x >> 8) % 200 + (i % 3 == 0 ? 0xFFFFFF00u : 0));
    }
    entries.push_back(e);
  }
  Load(WhitelistV4File(entries));
  for (const WhitelistEntry &e : entries) {
    std::vector<uint32_t> expected = e.ids;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    const unsigned char *list = List(e.name.c_str());
    ASSERT_NE(list, nullptr) << e.name;
    EXPECT_EQ(V4Ids(list), expected) << e.name;
  }
}

TEST_F(WhitelistTest, Version4ListingShowsBadPaddingAndEveryIdentifier) {
  // "a": name_len 2 puts the count at offset 8 and the identifiers at offset 9 (to 21);
  // "b" takes bytes 21 to 26; "cd" has its count at 31 and its identifier at 32.
  const std::string listing = Load(WhitelistV4File({{"a", {6, 0, 2}}, {"b", {}}, {"cd", {4}}}));
  const unsigned char *ids = Whitelist().wl_buffer + 9;
  const unsigned char *cd_ids = Whitelist().wl_buffer + 32;
  EXPECT_EQ(listing, "---\n# API_VER: 4\n\"a\":\n# rules bad padding warning [" +
                         Address(ids) + "]\n- 6\n- 0\n- 2\n\"b\": []\n\"cd\":\n" +
                         "# rules padding ok [" + Address(cd_ids) + "]\n- 4\n...\n");
}

TEST_F(WhitelistTest, Version4EmptyListIsReadOnlyWhenNotLast) {
  Load(WhitelistV4File({{"/a.php", {1}}, {"/empty.php", {}}}));
  EXPECT_EQ(List("/empty.php"), nullptr);
  EXPECT_NE(List("/a.php"), nullptr);

  Load(WhitelistV4File({{"/empty.php", {}}, {"/a.php", {1}}}));
  EXPECT_NE(List("/empty.php"), nullptr);
  EXPECT_NE(List("/a.php"), nullptr);
}

// A file cut at every byte: the entries wholly inside the cut are loaded, nothing is read past
// the end. The big first entry keeps every cut file above the static buffer's size, so that it
// lives in a heap buffer of exactly its size where AddressSanitizer sees any overrun.
TEST_F(WhitelistTest, Version4TruncatedAtEveryByteReadsNothingPastTheEnd) {
  const std::string big = V4Padding(kWlStaticBufferSize);
  const std::vector<std::string> tail = {
      WhitelistV4Entry("/t0.php", {7, 8}),
      WhitelistV4Entry("", {}),
      WhitelistV4Entry("/t2.php", {9}),
  };
  std::string bytes = WhitelistHeader(4) + big;
  std::vector<size_t> ends;
  for (const std::string &e : tail) {
    bytes += e;
    ends.push_back(bytes.size());
  }
  for (size_t cut = 4 + big.size(); cut <= bytes.size(); ++cut) {
    zelt_free_wl_buffer();  // a fresh heap buffer of exactly the cut size
    Load(bytes.substr(0, cut));
    ASSERT_EQ(Whitelist().wl_buffer_capacity, cut);
    // An entry ending exactly at the end of the file is read unless its count is its last byte.
    uint32_t expected = 2;  // the padding entries
    for (size_t i = 0; i < tail.size(); ++i) {
      const bool last_empty = i == 1 && ends[i] == cut;
      if (ends[i] <= cut && !last_empty) ++expected;
    }
    EXPECT_EQ(map_.head.entry_count, expected) << "cut at " << cut;
  }
}

TEST_F(WhitelistTest, DamagedVersion4EntryEndsTheWalk) {
  const std::string good = WhitelistV4Entry("/good.php", {5});
  const struct {
    const char *what;
    std::string entry;
  } cases[] = {
      {"name_len beyond the end", WhitelistV4RawEntry(60000, "/x", 1, {2})},
      {"count beyond the end", WhitelistV4RawEntry(3, std::string("/x\0", 3), 200, {2})},
      {"name without its NUL", WhitelistV4RawEntry(2, "/x", 1, {2})},
      {"name_len 0", WhitelistV4RawEntry(0, "", 1, {2})},
      {"a lone name_len byte", std::string(1, '\x05')},
  };
  for (const auto &c : cases) {
    zelt_free_wl_buffer();
    Load(WhitelistHeader(4) + good + c.entry + WhitelistV4Entry("/after.php", {6}));
    EXPECT_NE(List("/good.php"), nullptr) << c.what;
    EXPECT_EQ(List("/after.php"), nullptr) << c.what;
    EXPECT_EQ(map_.head.entry_count, 1u) << c.what;
  }
  // The same damage at the very end of a heap-buffered file reads nothing past it.
  for (const auto &c : cases) {
    zelt_free_wl_buffer();
    Load(WhitelistHeader(4) + V4Padding(kWlStaticBufferSize) + good + c.entry);
    EXPECT_NE(Whitelist().wl_buffer, Whitelist().wl_static_buffer);
    EXPECT_EQ(map_.head.entry_count, 3u) << c.what;  // two padding entries and the good one
  }
}

TEST_F(WhitelistTest, FileShorterThanItsVersionLoadsNothing) {
  for (const std::string &bytes : {std::string("\x04", 1), std::string("\x03\0", 2)}) {
    Load(bytes);
    EXPECT_EQ(map_.head.entry_count, 0u);
  }
}

// ---- both versions --------------------------------------------------------------------------

class WhitelistBothVersionsTest : public WhitelistTest,
                                  public ::testing::WithParamInterface<uint32_t> {
 protected:
  std::string File(const std::vector<WhitelistEntry> &entries) {
    return GetParam() == 3 ? WhitelistV3File(entries) : WhitelistV4File(entries);
  }
  // The identifiers of a list as stored, zeros of version 3 dropped.
  std::vector<uint32_t> Stored(const unsigned char *list) {
    std::vector<uint32_t> ids = GetParam() == 3 ? Ids(list, 32) : V4Ids(list);
    if (GetParam() == 3) std::erase(ids, 0u);
    return ids;
  }
};

INSTANTIATE_TEST_SUITE_P(Versions, WhitelistBothVersionsTest, ::testing::Values(3u, 4u));

TEST_P(WhitelistBothVersionsTest, FirstNonEmptyNamelessListIsGlobal) {
  Load(File({{"", {}}, {"", {4, 11}}, {"", {8}}, {"/a.php", {1}}}));
  ASSERT_NE(Whitelist().global_whitelist, nullptr);
  EXPECT_EQ(Stored(Whitelist().global_whitelist), (std::vector<uint32_t>{11, 4}));
  // The empty list before it and the one after it went into the map; the later one wins.
  const unsigned char *in_map = List("");
  ASSERT_NE(in_map, nullptr);
  EXPECT_EQ(Stored(in_map), (std::vector<uint32_t>{8}));
  EXPECT_EQ(map_.head.entry_count, 2u);
}

TEST_P(WhitelistBothVersionsTest, RepeatedNameKeepsItsLastList) {
  Load(File({{"/a.php", {1}}, {"/a.php", {2, 3}}, {"/z.php", {9}}}));
  EXPECT_EQ(map_.head.entry_count, 2u);
  EXPECT_EQ(Stored(List("/a.php")), (std::vector<uint32_t>{3, 2}));
}

TEST_P(WhitelistBothVersionsTest, ScriptAndGlobalListsWhitelistTheirIdentifiers) {
  Load(File({{"/a.php", {120, 7}}, {"", {50}}, {"/b.php", {1}}}));
  SetScript("/a.php");
  const bool v3 = GetParam() == 3;
  const struct {
    uint32_t id;
    int expected;
  } cases[] = {{7, 1}, {120, 1}, {50, 1}, {0, v3 ? 1 : 0}, {6, 0}, {8, 0},
               {119, 0}, {121, 0}, {49, 0}, {0xFFFFFFFF, 0}, {1, 0}};
  for (const auto &c : cases) EXPECT_EQ(zelt::WhitelistTest(c.id), c.expected) << c.id;

  SetScript("/none.php");  // no list of its own: only the global list counts
  EXPECT_EQ(zelt::WhitelistTest(50), 1);
  EXPECT_EQ(zelt::WhitelistTest(7), 0);
}

TEST_P(WhitelistBothVersionsTest, SearchFindsEveryElementOfListsOfAnySize) {
  std::vector<WhitelistEntry> entries;
  for (uint32_t n = 1; n <= 32; ++n) {
    WhitelistEntry e{"/s" + std::to_string(n), {}};
    for (uint32_t i = 1; i <= n; ++i) e.ids.push_back(i * 10);
    entries.push_back(e);
  }
  Load(File(entries));
  for (uint32_t n = 1; n <= 32; ++n) {
    const std::string name = "/s" + std::to_string(n);
    SetScript(name.c_str());
    for (uint32_t id = 1; id <= n * 10 + 11; ++id) {
      const int expected = (id % 10 == 0 && id <= n * 10) ? 1 : 0;
      ASSERT_EQ(zelt::WhitelistTest(id), expected) << name << " id " << id;
    }
  }
}

// ---- many names in one chain ----------------------------------------------------------------

// "/var/www/vhosts/" is 16 bytes, all the map hashes: these names share one hash and one chain.
std::string Vhost(int i) { return "/var/www/vhosts/site" + std::to_string(i) + "/index.php"; }

// Names sharing their first 16 bytes, most of them repeated later with other identifiers, some
// lists empty, and nameless lists before and after the global one.
std::vector<WhitelistEntry> RepeatedVhosts() {
  std::vector<WhitelistEntry> entries;
  for (int i = 0; i < 300; ++i) {
    const auto n = static_cast<uint32_t>(i);
    entries.push_back({Vhost(i), {n + 1, 7, 900 + n}});
  }
  entries.push_back({"", {}});
  entries.push_back({"", {44, 3}});
  for (int i = 0; i < 300; i += 2) entries.push_back({Vhost(i), {static_cast<uint32_t>(5000 + i)}});
  for (int i = 0; i < 300; i += 7) entries.push_back({Vhost(i), {}});
  entries.push_back({"", {61}});
  entries.push_back({Vhost(299), {1, 2}});
  return entries;
}

// Offsets, in a file of `version` made of entries, of what each entry's map value points to:
// the identifiers of a version 3 record, the count byte of a version 4 entry.
std::vector<size_t> ListOffsets(uint32_t version, const std::vector<WhitelistEntry> &entries) {
  std::vector<size_t> offsets;
  size_t at = 4;
  for (const WhitelistEntry &e : entries) {
    if (version == 3) {
      offsets.push_back(at + 4 + rules::kWhitelistV3NameSize);
      at += rules::kWhitelistV3RecordSize;
    } else {
      offsets.push_back(at + 2 + e.name.size() + 1);
      at += 2 + e.name.size() + 1 + 1 + 4 * e.ids.size();
    }
  }
  return offsets;
}

// The keys of a map in walk order.
std::vector<std::string> WalkKeys(const map_head *head) {
  std::vector<std::string> keys;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(head, &cursor)) keys.emplace_back(key);
  return keys;
}

// Every name maps to the list of its last entry in the buffer, except the first nameless list
// with an identifier, which is the global one; the walk visits the names in the order that
// setting them one by one in file order gives.
TEST_P(WhitelistBothVersionsTest, NamesSharingSixteenBytesKeepTheirLastListsInOrder) {
  const std::vector<WhitelistEntry> entries = RepeatedVhosts();
  Load(File(entries));
  const std::vector<size_t> offsets = ListOffsets(GetParam(), entries);
  const unsigned char *buffer = Whitelist().wl_buffer;

  alignas(8) map_head one_by_one{};
  bool global_taken = false;
  std::vector<size_t> last(entries.size(), 0);
  std::map<std::string, size_t> last_of;
  for (size_t i = 0; i < entries.size(); ++i) {
    const WhitelistEntry &e = entries[i];
    if (e.name.empty() && !global_taken && !e.ids.empty()) {
      global_taken = true;
      EXPECT_EQ(Whitelist().global_whitelist, buffer + offsets[i]);
      continue;
    }
    const uint64_t value = i;
    ASSERT_EQ(map_set_(&one_by_one, e.name.c_str(), &value, 8), 0);
    last_of[e.name] = i;
  }
  EXPECT_EQ(map_.head.entry_count, last_of.size());
  EXPECT_EQ(map_.head.bucket_count, one_by_one.bucket_count);
  EXPECT_EQ(WalkKeys(&map_.head), WalkKeys(&one_by_one));
  for (const auto &[name, i] : last_of) {
    EXPECT_EQ(List(name.c_str()), buffer + offsets[i]) << name;
  }
  map_deinit_(&one_by_one);
}

// A second file read into the same map, without releasing it, overwrites the names it shares
// with the first and adds the others after them, as setting them one by one does.
TEST_P(WhitelistBothVersionsTest, SecondFileIntoTheSameMapOverwritesSharedNames) {
  std::vector<WhitelistEntry> first, second;
  for (int i = 0; i < 100; ++i) first.push_back({Vhost(i), {1}});
  for (int i = 50; i < 250; ++i) second.push_back({Vhost(i), {2}});
  Load(File(first));
  const std::string path = dir_.File("second");
  WriteWhitelistFile(path, File(second));
  zelt_read_whitelist_from_file(&map_, path.c_str());

  alignas(8) map_head one_by_one{};
  const uint64_t zero = 0;
  for (const auto *file : {&first, &second}) {
    for (const WhitelistEntry &e : *file) {
      ASSERT_EQ(map_set_(&one_by_one, e.name.c_str(), &zero, 8), 0);
    }
  }
  EXPECT_EQ(map_.head.entry_count, 250u);
  EXPECT_EQ(WalkKeys(&map_.head), WalkKeys(&one_by_one));
  const std::vector<size_t> offsets = ListOffsets(GetParam(), second);
  for (size_t i = 0; i < second.size(); ++i) {
    EXPECT_EQ(List(second[i].name.c_str()), Whitelist().wl_buffer + offsets[i]) << second[i].name;
  }
  map_deinit_(&one_by_one);
}

// The listing shows every entry in file order, repeated names and the global list included.
TEST_P(WhitelistBothVersionsTest, ListingOfRepeatedNamesFollowsTheFile) {
  const std::vector<WhitelistEntry> entries = RepeatedVhosts();
  const std::string listing = Load(File(entries));
  const std::vector<size_t> offsets = ListOffsets(GetParam(), entries);
  std::string expected = "---\n# API_VER: " + std::to_string(GetParam()) + "\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const WhitelistEntry &e = entries[i];
    if (e.ids.empty()) {
      expected += "\"" + e.name + "\": []\n";
      continue;
    }
    const unsigned char *ids =
        Whitelist().wl_buffer + offsets[i] + (GetParam() == 3 ? 0 : 1);
    expected += "\"" + e.name + "\":\n";
    expected += reinterpret_cast<uintptr_t>(ids) % 4 == 0 ? "# rules padding ok ["
                                                          : "# rules bad padding warning [";
    expected += Address(ids) + "]\n";
    for (uint32_t id : e.ids) expected += "- " + std::to_string(id) + "\n";
  }
  expected += "...\n";
  EXPECT_EQ(listing, expected);
}

// Releasing a large map frees every entry (LeakSanitizer checks what the sanitizer build leaves
// behind) and leaves the record all zero, ready for the next load.
TEST_F(WhitelistTest, ReleasingALargeMapLeavesNothingBehind) {
  std::vector<WhitelistEntry> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back({Vhost(i), {static_cast<uint32_t>(i)}});
  Load(WhitelistV4File(entries));
  ASSERT_EQ(map_.head.entry_count, 5000u);
  ASSERT_EQ(map_.head.bucket_count, 8192u);
  zelt_free_rules_whitelist(&map_);
  const typed_map zero{};
  EXPECT_EQ(std::memcmp(&map_, &zero, sizeof zero), 0);
  EXPECT_EQ(WalkKeys(&map_.head), std::vector<std::string>{});
  Load(WhitelistV4File({{Vhost(1), {9}}}));
  EXPECT_EQ(map_.head.entry_count, 1u);
  EXPECT_EQ(V4Ids(List(Vhost(1).c_str())), std::vector<uint32_t>{9});
}

TEST_F(WhitelistTest, Version3ListWithoutIdentifiersWhitelistsEveryRule) {
  Load(WhitelistV3File({{"/all.php", {}}}));
  SetScript("/all.php");
  for (uint32_t id : {0u, 1u, 99u, 0xFFFFFFFFu}) EXPECT_EQ(zelt::WhitelistTest(id), 1) << id;
}

TEST_F(WhitelistTest, Version4CountZeroWhitelistsNothingAndLeadingZeroEverything) {
  Load(WhitelistV4File({{"/none.php", {}}, {"/all.php", {0}}, {"", {5}}}));
  SetScript("/none.php");
  EXPECT_EQ(zelt::WhitelistTest(0), 0);
  EXPECT_EQ(zelt::WhitelistTest(1), 0);
  EXPECT_EQ(zelt::WhitelistTest(5), 1);  // global
  SetScript("/all.php");
  for (uint32_t id : {0u, 1u, 99u, 0xFFFFFFFFu}) EXPECT_EQ(zelt::WhitelistTest(id), 1) << id;
}

TEST_F(WhitelistTest, OtherVersionsWhitelistNothing) {
  Load(WhitelistV3File({{"/all.php", {}}, {"", {5}}}));
  SetScript("/all.php");
  ASSERT_EQ(zelt::WhitelistTest(5), 1);
  typed_map other{};
  const std::string path = dir_.File("v5");
  WriteWhitelistFile(path, WhitelistHeader(5) + WhitelistV3Record("/all.php", {}));
  zelt_read_whitelist_from_file(&other, path.c_str());
  EXPECT_EQ(Whitelist().whitelist_api_ver, 5u);
  EXPECT_EQ(other.head.entry_count, 0u);
  for (uint32_t id : {0u, 5u, 6u}) EXPECT_EQ(zelt::WhitelistTest(id), 0) << id;
  zelt_free_rules_whitelist(&other);
}

// ---- buffer, listing ends and release -------------------------------------------------------

TEST_F(WhitelistTest, LargeFileMovesTheBufferToTheHeapUntilFreed) {
  const struct {
    size_t size;
    bool heap;
  } cases[] = {{kWlStaticBufferSize - 1, false}, {kWlStaticBufferSize, true},
               {kWlStaticBufferSize + 5000, true}};
  for (const auto &c : cases) {
    zelt_free_wl_buffer();
    const std::string last = WhitelistV4Entry("/last.php", {77});
    const std::string bytes = WhitelistHeader(4) + V4Padding(c.size - 4 - last.size()) + last;
    ASSERT_EQ(bytes.size(), c.size);
    Load(bytes);
    EXPECT_EQ(Whitelist().wl_buffer != Whitelist().wl_static_buffer, c.heap) << c.size;
    EXPECT_EQ(Whitelist().wl_buffer_capacity, c.heap ? c.size : kWlStaticBufferSize);
    const unsigned char *list = List("/last.php");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(V4Ids(list), std::vector<uint32_t>{77});
  }
  // A smaller file reuses the heap buffer.
  Load(WhitelistV4File({{"/a.php", {1}}}));
  EXPECT_NE(Whitelist().wl_buffer, Whitelist().wl_static_buffer);
  zelt_free_wl_buffer();
  EXPECT_EQ(Whitelist().wl_buffer, Whitelist().wl_static_buffer);
  EXPECT_EQ(Whitelist().wl_buffer_capacity, kWlStaticBufferSize);
  zelt_free_wl_buffer();  // nothing to free
  EXPECT_EQ(Whitelist().wl_buffer, Whitelist().wl_static_buffer);
}

TEST_F(WhitelistTest, ListingEndsShowHowFarTheLoadGot) {
  EXPECT_EQ(LoadPath(dir_.File("missing")), "");
  EXPECT_EQ(map_.head.entry_count, 0u);
  EXPECT_EQ(Load(""), "---\n...\n");
  EXPECT_EQ(Whitelist().whitelist_api_ver, 3u);  // nothing read: the version stays
  EXPECT_EQ(Load(WhitelistHeader(9) + "abc"), "---\n# API_VER: 9\n...\n");
}

TEST_F(WhitelistTest, NoListingWithoutDescriptor) {
  const std::string path = dir_.File("wl");
  WriteWhitelistFile(path, WhitelistV4File({{"/a.php", {1}}}));
  // Standard output and error stay untouched too: nothing is written anywhere.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  zelt_read_whitelist_from_file(&map_, path.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(map_.head.entry_count, 1u);
}

TEST_F(WhitelistTest, FreeingTheMapZeroesItAndForgetsTheGlobalList) {
  Load(WhitelistV4File({{"", {3}}, {"/a.php", {1}}, {"/b.php", {2}}, {"/c.php", {}}}));
  ASSERT_NE(Whitelist().global_whitelist, nullptr);
  const unsigned char *buffer = Whitelist().wl_buffer;
  zelt_free_rules_whitelist(&map_);
  EXPECT_EQ(Whitelist().global_whitelist, nullptr);
  const typed_map zero{};
  EXPECT_EQ(std::memcmp(&map_, &zero, sizeof zero), 0);
  EXPECT_EQ(Whitelist().wl_buffer, buffer);
  zelt_free_rules_whitelist(&map_);  // all zero: nothing to do
  zelt_free_rules_whitelist(nullptr);
}

// The old global list lived in the buffer that the new file overwrites (or frees).
TEST_F(WhitelistTest, NewFileForgetsTheGlobalListOfTheOldOne) {
  Load(WhitelistV4File({{"", {3}}}));
  ASSERT_NE(Whitelist().global_whitelist, nullptr);
  typed_map other{};
  const std::string path = dir_.File("second");
  WriteWhitelistFile(path, WhitelistV4File({{"/a.php", {1}}}));
  zelt_read_whitelist_from_file(&other, path.c_str());
  EXPECT_EQ(Whitelist().global_whitelist, nullptr);
  EXPECT_EQ(zelt::WhitelistTest(3), 0);
  zelt_free_rules_whitelist(&other);
}

// A host that reloads and sets the same script name again (force 0: no new lookup) must not
// keep a list of the old file: it would point into the overwritten or freed buffer.
TEST_F(WhitelistTest, NewFileOrFreedBufferDropsTheCurrentScriptList) {
  const std::string big = V4Padding(kWlStaticBufferSize);
  Load(WhitelistHeader(4) + big + WhitelistV4Entry("/a.php", {0}));
  SetScript("/a.php");
  ASSERT_EQ(zelt::WhitelistTest(42), 1);
  zelt_free_rules_whitelist(&map_);
  zelt_free_wl_buffer();
  EXPECT_EQ(Whitelist().cur_script_whitelist, nullptr);
  EXPECT_EQ(zelt::WhitelistTest(42), 0);

  Load(WhitelistV4File({{"/a.php", {0}}, {"/b.php", {1}}}));
  SetScript("/a.php");
  ASSERT_EQ(zelt::WhitelistTest(42), 1);
  typed_map other{};
  const std::string path = dir_.File("second");
  WriteWhitelistFile(path, WhitelistV4File({{"/b.php", {1}}, {"/a.php", {7}}}));
  zelt_read_whitelist_from_file(&other, path.c_str());
  EXPECT_EQ(Whitelist().cur_script_whitelist, nullptr);
  EXPECT_EQ(zelt::WhitelistTest(42), 0);
  zelt_set_cur_php_fname("/a.php", &other, 1);
  EXPECT_EQ(zelt::WhitelistTest(7), 1);
  EXPECT_EQ(zelt::WhitelistTest(42), 0);
  zelt_free_rules_whitelist(&other);
}

// Releasing the map the current script's list was found in forgets the list with it, as the
// release of a database does.
TEST_F(WhitelistTest, ReleasedMapDropsTheCurrentScriptList) {
  Load(WhitelistV4File({{"/a.php", {42}}}));
  SetScript("/a.php");
  ASSERT_EQ(zelt::WhitelistTest(42), 1);
  zelt_free_rules_whitelist(&map_);
  EXPECT_EQ(Whitelist().cur_script_whitelist, nullptr);
  EXPECT_EQ(zelt::WhitelistTest(42), 0);
}

TEST(WhitelistItemCompTest, SortsUnsignedDescending) {
  const struct {
    uint32_t a, b;
    int expected;
  } cases[] = {{1, 2, 1}, {2, 1, -1}, {3, 3, 0}, {0, 0xFFFFFFFF, 1}, {0x80000000, 1, -1}};
  for (const auto &c : cases) {
    unsigned char bytes[9];  // read from odd addresses
    EncodeFixed32(bytes + 1, c.a);
    EncodeFixed32(bytes + 5, c.b);
    EXPECT_EQ(zelt_wl_item_comp(bytes + 1, bytes + 5), c.expected) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace zelt
