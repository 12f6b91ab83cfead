/*
 * Exercises the reverse ordered set through its C functions, on the heap and in arenas. The set
 * keeps each text reversed in a sorted array, which turns the question "is an entry an ending of
 * this probe" into a prefix comparison. The helpers pass a pointer and a length in, and Item turns
 * a stored text forward again for comparison. An index is a position in sorted order, so a later
 * insertion can move an entry, and the tests use an index before inserting again. Arena tests also
 * check block sizes and that releasing a set returns its bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/test_arena.h"
#include "util/coding.h"
#include "zelt/containers.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

using testing::BlockSizeOf;
using testing::LeaveFreeAtRover;
using testing::RelocatePointer;
using testing::TestArena;

uint32_t Len(const std::string &s) { return static_cast<uint32_t>(s.size()); }

// Gives the index of the text after the call, whether it was added or already present, and -1 when
// a new text cannot be added.
int Insert(rev_ordered_set *set, const std::string &s) {
  return zelt_rev_ordered_set_insert(set, s.data(), Len(s));
}
int Find(const rev_ordered_set *set, const std::string &s) {
  return zelt_rev_ordered_find(set, s.data(), Len(s));
}
int FindPartial(const rev_ordered_set *set, const std::string &s) {
  return zelt_rev_ordered_find_partial(set, s.data(), Len(s));
}

// The stored text of item i, read forward again.
std::string Item(const rev_ordered_set *set, int i) {
  // The stored text is read up to its NUL, so this suits only texts without a NUL byte.
  std::string stored = set->rev_items[i].text;
  return std::string(stored.rbegin(), stored.rend());
}

// Records under test are packed (alignment 1); locals are declared alignas(8) so that the
// assertion macros, which bind references to fields, see naturally aligned fields.

// A heap set released at scope exit.
struct HeapSet {
  alignas(8) rev_ordered_set set{};
  // The null region selects the heap; the arena tests pass a region here instead.
  explicit HeapSet(uint32_t capacity) { zelt_initialize_rev_ordered_set(&set, capacity, nullptr); }
  ~HeapSet() { zelt_deallocated_rev_ordered_set(&set); }
};

// Set order on stored (reversed) texts: signed bytes, a prefix first.
bool StoredLess(const std::string &a, const std::string &b) {
  // The cast fixes the sign whatever the platform's plain char is: 0xC3 counts as -61 and sorts
  // before 'a', which is 97.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<int8_t>(x) < static_cast<int8_t>(y);
  });
}

TEST(RevOrderedSetTest, InitialiseMakesAnEmptyZeroedSet) {
  HeapSet s(4);
  EXPECT_EQ(s.set.rev_count, 0u);
  EXPECT_EQ(s.set.rev_capacity, 4u);
  EXPECT_EQ(s.set.rev_region, nullptr);
  ASSERT_NE(s.set.rev_items, nullptr);
  for (int i = 0; i < 4; i++) EXPECT_EQ(s.set.rev_items[i].text, nullptr);
  EXPECT_EQ(Find(&s.set, ""), -1);
  EXPECT_EQ(FindPartial(&s.set, "anything"), -1);
}

TEST(RevOrderedSetTest, ExactAndEndingSearches) {
  HeapSet s(8);
  // The stored forms are "php.xedni" and "php.gifnoc", so config.php sorts first although it is
  // inserted second. The probe "ndex.php" matches neither way: it is an ending of an entry, while
  // the partial search wants an entry that is an ending of the probe.
  ASSERT_GE(Insert(&s.set, "index.php"), 0);
  ASSERT_GE(Insert(&s.set, "config.php"), 0);
  const struct {
    const char *probe;
    const char *exact;    // expected entry, or NULL for -1
    const char *partial;  // expected entry, or NULL for -1
  } cases[] = {
      {"/var/www/site/index.php", nullptr, "index.php"},
      {"/var/www/site/main.php", nullptr, nullptr},
      {"index.php", "index.php", "index.php"},
      {"x/index.php", nullptr, "index.php"},
      {"config.php", "config.php", "config.php"},
      {"ndex.php", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.probe);
    const int exact = Find(&s.set, c.probe);
    const int partial = FindPartial(&s.set, c.probe);
    if (c.exact == nullptr) {
      EXPECT_EQ(exact, -1);
    } else {
      // A fatal assertion, because a negative index must not reach Item.
      ASSERT_GE(exact, 0);
      EXPECT_EQ(Item(&s.set, exact), c.exact);
    }
    if (c.partial == nullptr) {
      EXPECT_EQ(partial, -1);
    } else {
      ASSERT_GE(partial, 0);
      EXPECT_EQ(Item(&s.set, partial), c.partial);
    }
  }
}

TEST(RevOrderedSetTest, InputIsReadBackwardsFromItsLengthOnly) {
  HeapSet s(2);
  const char buffer[] = {'a', 'b', 'c', 'X', 'Y'};  // not NUL-terminated
  ASSERT_EQ(zelt_rev_ordered_set_insert(&s.set, buffer, 3), 0);
  EXPECT_STREQ(s.set.rev_items[0].text, "cba");
  EXPECT_EQ(zelt_rev_ordered_find(&s.set, buffer, 3), 0);
  // With length 4 the reversed probe is "Xcba", which differs from "cba" at its first byte.
  EXPECT_EQ(zelt_rev_ordered_find(&s.set, buffer, 4), -1);
  EXPECT_EQ(zelt_rev_ordered_find_partial(&s.set, "zzabc", 5), 0);
}

TEST(RevOrderedSetTest, EmptyTextIsAnEndingOfEverything) {
  HeapSet s(4);
  ASSERT_EQ(Insert(&s.set, ""), 0);
  EXPECT_STREQ(s.set.rev_items[0].text, "");
  for (const char *probe : {"", "a", "/var/www/x.php", "\xC3"}) {
    EXPECT_EQ(FindPartial(&s.set, probe), 0) << probe;
  }
  EXPECT_EQ(Find(&s.set, ""), 0);
  EXPECT_EQ(Find(&s.set, "a"), -1);
  ASSERT_EQ(Insert(&s.set, "b"), 1) << "the empty text sorts first";
}

TEST(RevOrderedSetTest, InsertingAPresentTextReturnsItsIndex) {
  HeapSet s(3);
  ASSERT_EQ(Insert(&s.set, "b.php"), 0);
  // "php.a" sorts before "php.b", so the new text takes index 0 and b.php moves to 1, the index
  // the repeated insertion must report.
  ASSERT_EQ(Insert(&s.set, "a.php"), 0);
  EXPECT_EQ(Insert(&s.set, "b.php"), 1);
  EXPECT_EQ(s.set.rev_count, 2u);
  ASSERT_EQ(Insert(&s.set, "c.php"), 2);
  // Full: only present texts still answer.
  EXPECT_EQ(Insert(&s.set, "d.php"), -1);
  EXPECT_EQ(Insert(&s.set, "a.php"), 0);
  EXPECT_EQ(s.set.rev_count, 3u);
  EXPECT_EQ(Find(&s.set, "d.php"), -1);
}

TEST(RevOrderedSetTest, BytesAboveSevenBitsSortBelowAscii) {
  HeapSet s(4);
  ASSERT_EQ(Insert(&s.set, "xa"), 0);
  // The reversed text starts with 0xC3, negative as a signed byte, so it goes in front of "ax" and
  // pushes it to index 1.
  ASSERT_EQ(Insert(&s.set, "x\xC3"), 0);
  EXPECT_STREQ(s.set.rev_items[0].text, "\xC3x");
  EXPECT_STREQ(s.set.rev_items[1].text, "ax");
  EXPECT_EQ(Find(&s.set, "x\xC3"), 0);
  EXPECT_EQ(Find(&s.set, "xa"), 1);
}

// The partial search follows one binary-search path and reports the first ending it probes.
TEST(RevOrderedSetTest, PartialSearchCanMissAnEndingOffItsPath) {
  HeapSet s(4);
  ASSERT_GE(Insert(&s.set, "php"), 0);
  ASSERT_GE(Insert(&s.set, "x.php"), 0);
  ASSERT_EQ(Item(&s.set, 0), "php");
  ASSERT_EQ(Item(&s.set, 1), "x.php");
  // Reversed, the probe is "php.a". It is below "php.x", so the search moves down and meets "php".
  // The next probe, "php.y", is above "php.x", so the search moves up and never compares with
  // "php".
  EXPECT_EQ(FindPartial(&s.set, "a.php"), 0);
  EXPECT_EQ(FindPartial(&s.set, "y.php"), -1) << "x.php is probed first and the search moves up";
  EXPECT_EQ(FindPartial(&s.set, "/x.php"), 1);
}

TEST(RevOrderedSetTest, ManyInsertionsKeepSetOrder) {
  // Room for 200 texts keeps the 150 insertions below from meeting a full set.
  HeapSet s(200);
  std::vector<std::string> stored;  // reversed inputs, as the set keeps them
  // A fixed seed with wrapping 32-bit arithmetic gives the same texts on every run.
  uint32_t seed = 12345;
  for (int i = 0; i < 150; i++) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    // The top four bits give a length from 0 to 15, so empty and repeated texts can occur.
    const int len = static_cast<int>(seed >> 28);
    for (int k = 0; k < len; k++) {
      seed = seed * 1103515245u + 12345u;
      text.push_back("ab.\xE9/p"[(seed >> 24) % 6]);
    }
    const int index = Insert(&s.set, text);
    ASSERT_GE(index, 0);
    EXPECT_EQ(Item(&s.set, index), text);
    stored.emplace_back(text.rbegin(), text.rend());
  }
  std::sort(stored.begin(), stored.end(), StoredLess);
  // Repeated texts are dropped here because inserting a present text adds no item; sorting first
  // puts equal texts side by side for unique.
  stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
  ASSERT_EQ(s.set.rev_count, stored.size());
  for (size_t i = 0; i < stored.size(); i++) {
    EXPECT_EQ(std::string(s.set.rev_items[i].text), stored[i]) << i;
    const std::string forward(stored[i].rbegin(), stored[i].rend());
    EXPECT_EQ(Find(&s.set, forward), static_cast<int>(i));
    // Whatever the partial search reports is an ending of the probe.
    const std::string probe = "/p/" + forward;
    const int ending = FindPartial(&s.set, probe);
    // A result of -1 is accepted, since the search can miss an ending that lies off its path.
    if (ending >= 0) {
      const std::string e = Item(&s.set, ending);
      // The size test must come first: otherwise the unsigned subtraction could wrap and compare
      // would throw.
      EXPECT_TRUE(probe.size() >= e.size() &&
                  probe.compare(probe.size() - e.size(), e.size(), e) == 0)
          << e << " is not an ending of " << probe;
    }
  }
}

TEST(RevOrderedSetTest, DeallocatedSetIsEmptyAndRefusesInsertions) {
  alignas(8) rev_ordered_set set;
  zelt_initialize_rev_ordered_set(&set, 4, nullptr);
  ASSERT_EQ(Insert(&set, "a"), 0);
  ASSERT_EQ(Insert(&set, "b"), 1);
  zelt_deallocated_rev_ordered_set(&set);
  EXPECT_EQ(set.rev_count, 0u);
  EXPECT_EQ(set.rev_items, nullptr);
  EXPECT_EQ(set.rev_capacity, 0u);
  EXPECT_EQ(Find(&set, "a"), -1);
  EXPECT_EQ(FindPartial(&set, "xa"), -1);
  EXPECT_EQ(Insert(&set, "c"), -1);
  zelt_deallocated_rev_ordered_set(&set);  // a second release is harmless
}

// ---------------------------------------------------------------------------------------------
// Sets in arenas
// ---------------------------------------------------------------------------------------------

TEST(RevOrderedSetArenaTest, ArrayAndTextsComeFromTheRegionAtTheirExactSizes) {
  TestArena arena(4096);
  alignas(8) rev_ordered_set set;
  zelt_initialize_rev_ordered_set(&set, 5, arena.get());
  ASSERT_EQ(set.rev_capacity, 5u);
  EXPECT_EQ(set.rev_region, arena.get());
  ASSERT_TRUE(arena.Contains(set.rev_items));
  // Five slots of one 8-byte pointer each make 40 bytes.
  EXPECT_EQ(BlockSizeOf(set.rev_items), 5u * 8);
  for (const std::string text : {"/etc/passwd", "wp-config.php", ""}) {
    const int i = Insert(&set, text);
    ASSERT_GE(i, 0);
    EXPECT_TRUE(arena.Contains(set.rev_items[i].text));
    // Each text takes its length plus a NUL: 12 bytes for "/etc/passwd" and 1 for the empty text.
    EXPECT_EQ(BlockSizeOf(set.rev_items[i].text), text.size() + 1);
  }
  zelt_deallocated_rev_ordered_set(&set);
  // Zero bytes in use shows that the texts were released as well as the array.
  EXPECT_EQ(brp_get_inuse(arena.get()), 0u);
  EXPECT_EQ(set.rev_region, arena.get());
}

TEST(RevOrderedSetArenaTest, FailedAllocationsAreFailures) {
  TestArena arena(512);
  alignas(8) rev_ordered_set set;
  // An array larger than the arena, and one whose 32-bit size would wrap to 0 bytes.
  for (uint32_t capacity : {100u, 1u << 29}) {
    zelt_initialize_rev_ordered_set(&set, capacity, arena.get());
    EXPECT_EQ(set.rev_items, nullptr) << capacity;
    EXPECT_EQ(set.rev_capacity, 0u);
    EXPECT_EQ(set.rev_count, 0u);
    EXPECT_EQ(Insert(&set, "a"), -1);
  }
  EXPECT_EQ(brp_get_inuse(arena.get()), 0u);

  zelt_initialize_rev_ordered_set(&set, 4, arena.get());
  ASSERT_EQ(Insert(&set, "b"), 0);
  ASSERT_EQ(Insert(&set, "d"), 1);
  ASSERT_NO_FATAL_FAILURE(LeaveFreeAtRover(arena.get(), 5));
  EXPECT_EQ(Insert(&set, "xxxxxc"), -1) << "7 bytes do not fit";
  // The failed insertion must leave the count and the order untouched, with no gap opened for the
  // new text.
  EXPECT_EQ(set.rev_count, 2u);
  EXPECT_EQ(Item(&set, 0), "b");
  EXPECT_EQ(Item(&set, 1), "d");
  // "cxxx" sorts between "b" and "d", so it takes index 1 and "d" moves to 2.
  EXPECT_EQ(Insert(&set, "xxxc"), 1) << "5 bytes do";
  EXPECT_EQ(Item(&set, 2), "d");
}

TEST(RevOrderedSetArenaTest, SetCopiedToAnotherAddressIsSearchedInPlace) {
  const size_t size = 4096;
  TestArena arena(size);
  // The record is allocated in the arena too, so one copy of the arena's bytes carries the record,
  // the array and the texts.
  auto *set = static_cast<rev_ordered_set *>(brp_calloc(arena.get(), sizeof(rev_ordered_set), 1));
  ASSERT_NE(set, nullptr);
  zelt_initialize_rev_ordered_set(set, 8, arena.get());
  const std::vector<std::string> texts = {"index.php", "config.php", "/tmp/", ".inc"};
  for (const auto &t : texts) ASSERT_GE(Insert(set, t), 0);
  const size_t offset = reinterpret_cast<unsigned char *>(set) - arena.bytes();

  // The 3 spare bytes let the copy start at an odd address, which shows that the search needs no
  // alignment of the stored set.
  std::vector<unsigned char> buffer(size + 3);
  unsigned char *copy = buffer.data() + 3;
  std::memcpy(copy, arena.bytes(), size);
  unsigned char *record = copy + offset;
  // The array pointer at offset 0 is relocated before it is decoded below, so that the loop
  // patches the slots of the copy and not those of the original.
  ASSERT_NO_FATAL_FAILURE(RelocatePointer(record + 0, arena.bytes(), copy, size));
  ASSERT_NO_FATAL_FAILURE(RelocatePointer(record + 16, arena.bytes(), copy, size));
  auto *items = DecodePointer<unsigned char>(record + 0);
  for (uint32_t i = 0; i < DecodeFixed32(record + 8); i++) {
    ASSERT_NO_FATAL_FAILURE(RelocatePointer(items + 8 * i, arena.bytes(), copy, size));
  }
  // Overwriting the original exposes a pointer that still leads there: it would read 0xAA bytes
  // instead of the expected text.
  std::memset(arena.bytes(), 0xAA, size);

  const auto *moved = reinterpret_cast<const rev_ordered_set *>(record);
  const void *region = moved->rev_region;  // a packed field: copied, never bound
  EXPECT_EQ(region, copy);
  for (const auto &t : texts) {
    const int i = Find(moved, t);
    ASSERT_GE(i, 0) << t;
    EXPECT_EQ(Item(moved, i), t);
  }
  EXPECT_GE(FindPartial(moved, "/srv/app/lib.inc"), 0);
  // Reversed, the probe is "php.bil"; it shares "php." with two entries but then differs from
  // both.
  EXPECT_EQ(FindPartial(moved, "/srv/app/lib.php"), -1);
}

}  // namespace
}  // namespace zelt
