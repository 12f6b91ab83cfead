/*
 * Checks the string hash map from three sides: the bytes of its entries, its behaviour as a
 * container, and its life inside a region arena. Maps are built through the map_ calls on the heap
 * or the _in calls on an arena, then read back by key and by cursor, so that lookup and walk
 * confirm each other. The arena tests go on to move, dump, rebuild or starve the arena and ask
 * whether the map still reads correctly. Raw offsets are written out in places because the layout
 * is a file format: a changed offset should fail here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "containers/map_internal.h"
#include "testing/arena_fixture.h"
#include "testing/temp_dir.h"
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

// Records under test are packed (alignment 1); locals are declared alignas(8) so that the
// assertion macros, which bind references to fields, see naturally aligned fields.

// An empty heap map, released at scope exit.
struct HeapMap {
  // Value-initialized, so the head is all zeros, which is a valid empty map: no table exists until
  // the first insertion makes one.
  alignas(8) map_head head{};
  ~HeapMap() { map_deinit_(&head); }
};

// An absent key is reported with a non-fatal failure and read as 0, so the caller's remaining
// checks still run. A test whose expected value is 0 therefore relies on that failure, not on the
// number returned.
uint64_t Get64(const map_head *head, const char *key) {
  const void *v = map_get_(head, key);
  EXPECT_NE(v, nullptr) << key;
  return v != nullptr ? DecodeFixed64(v) : 0;
}

// Passes the local's address with a width of 8, so the bytes must be taken during the call; Get64
// and Walk read the same eight bytes back.
int SetU64(const map_allocator &alloc, map_head *head, const char *key, uint64_t value) {
  return map_set_in(alloc, head, key, &value, sizeof value);
}

// Every (key, 8-byte value) in walk order.
std::vector<std::pair<std::string, uint64_t>> Walk(const map_head *head) {
  std::vector<std::pair<std::string, uint64_t>> out;
  map_cursor cursor = map_iter_();
  // map_next_ leaves the cursor on the entry whose key it returned, so map_value_ must be called
  // after it, within the same round. The key is copied into the result, which therefore outlives
  // later changes to the map.
  while (const char *key = map_next_(head, &cursor)) {
    out.emplace_back(key, DecodeFixed64(map_value_(&cursor)));
  }
  return out;
}

// The mask works because bucket_count is a power of two: with 16 buckets, hash 5381 gives 5381 &
// 15 = 5. The map must have a table already, since a count of 0 would turn the mask into all ones.
uint32_t BucketOf(const map_head *head, const std::string &key) {
  return map_hash(key.c_str()) & (head->bucket_count - 1);
}

// ---------------------------------------------------------------------------------------------
// Hash and layout
// ---------------------------------------------------------------------------------------------

TEST(MapHashTest, KnownValues) {
  // The third case by hand: 5381 * 33 = 0x0002B5A5, and 0xE9 as a signed byte widens to
  // 0xFFFFFFE9; their XOR is 0xFFFD4A4C. Read as unsigned, the byte would give 0x0002B54C. The
  // empty key mixes nothing in and keeps the starting value.
  const struct {
    const char *key;
    uint32_t hash;
  } cases[] = {
      {"", 5381},
      {"abc", 0x0B873285},
      {"\xE9", 0xFFFD4A4C},  // bytes above 0x7F are sign-extended
  };
  for (const auto &c : cases) EXPECT_EQ(map_hash(c.key), c.hash) << c.key;
}

TEST(MapHashTest, OnlyTheFirstSixteenBytesCount) {
  EXPECT_EQ(map_hash("0123456789abcdef"), map_hash("0123456789abcdef/and/more"));
  // The other side of the limit: these keys differ in their sixteenth byte alone, so a hash that
  // stopped at fifteen would make them equal.
  EXPECT_NE(map_hash("0123456789abcde"), map_hash("0123456789abcdef"));
}

TEST(MapLayoutTest, EntryHoldsHashKeyAndValueAtTheirOffsets) {
  // The lengths sit around the rounding step: seven characters and a NUL end exactly at 24 + 8 =
  // 32, an eighth pushes the end to 33 and the value to 40, and seventeen end at 42, which rounds
  // to 48.
  const struct {
    const char *key;
    size_t value_offset;  // 24 + strlen + 1 rounded up to 8
  } cases[] = {{"", 32}, {"1234567", 32}, {"12345678", 40}, {"a-key-of-17-chars", 48}};
  TestArena arena(4096);
  alignas(8) map_head head{};
  const map_allocator alloc = RegionAllocator(arena.get());
  for (const auto &c : cases) {
    const uint64_t value = 0x1122334455667788u;
    ASSERT_EQ(SetU64(alloc, &head, c.key, value), 0) << c.key;
  }
  map_cursor cursor = map_iter_();
  int seen = 0;
  while (const char *key = map_next_(&head, &cursor)) {
    const auto *e = reinterpret_cast<const unsigned char *>(cursor.entry);
    // Zero stands for a key that matches no case. No real value can start there, as the header
    // comes first, so the assertion after the loop catches a corrupted key.
    size_t value_offset = 0;
    for (const auto &c : cases) {
      if (std::strcmp(c.key, key) == 0) value_offset = c.value_offset;
    }
    ASSERT_NE(value_offset, 0u) << key;
    // Offset 0 holds the hash and offset 8 a pointer to the value, which must lead back into the
    // same entry.
    EXPECT_EQ(DecodeFixed32(e), map_hash(key));
    EXPECT_EQ(DecodePointer<const unsigned char>(e + 8), e + value_offset);
    EXPECT_EQ(key, reinterpret_cast<const char *>(e + 24));
    EXPECT_EQ(map_get_(&head, key), e + value_offset);
    EXPECT_EQ(DecodeFixed64(e + value_offset), 0x1122334455667788u);
    // The value lies in the entry's own block, so one release frees both; for the
    // seventeen-character key the block is 48 + 8 = 56 bytes.
    EXPECT_EQ(BlockSizeOf(e), value_offset + 8) << "one allocation of 24 + v + width bytes";
    seen++;
  }
  EXPECT_EQ(seen, 4);
}

// ---------------------------------------------------------------------------------------------
// Set, get, increment, remove
// ---------------------------------------------------------------------------------------------

TEST(MapTest, EmptyHeadFindsNothing) {
  alignas(8) map_head head{};
  // With bucket_count 0 there is no bucket to select, so lookup and removal have to notice the
  // missing table before they index it.
  EXPECT_EQ(map_get_(&head, "x"), nullptr);
  EXPECT_EQ(map_get_(&head, ""), nullptr);
  map_remove_(&head, "x");
  EXPECT_EQ(head.buckets, nullptr);
  EXPECT_EQ(head.entry_count, 0u);
}

TEST(MapTest, TableDoublesOnFirstSecondThirdFifthAndNinthInsertion) {
  // Table size after the n-th distinct insertion.
  const uint32_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16, 16};
  HeapMap m;
  for (uint32_t n = 1; n <= 10; n++) {
    const std::string key = "key" + std::to_string(n);
    const uint64_t value = n;
    ASSERT_EQ(map_set_(&m.head, key.c_str(), &value, sizeof value), 0);
    // The table doubles when an insertion finds as many entries as buckets: the fourth key still
    // fits in 4 buckets, the fifth finds 4 entries in 4 and moves the map to 8.
    EXPECT_EQ(m.head.bucket_count, expected[n - 1]) << "after insertion " << n;
    EXPECT_EQ(m.head.entry_count, n);
  }
  // Read back only after the last growth, so the early keys have been relinked several times and a
  // link lost in any of those rebuilds shows up here.
  for (uint32_t n = 1; n <= 10; n++) {
    EXPECT_EQ(Get64(&m.head, ("key" + std::to_string(n)).c_str()), n);
  }
}

TEST(MapTest, SettingAPresentKeyOverwritesInPlace) {
  HeapMap m;
  const uint64_t one = 1, two = 2;
  ASSERT_EQ(map_set_(&m.head, "k", &one, sizeof one), 0);
  ASSERT_EQ(map_set_(&m.head, "other", &one, sizeof one), 0);
  // The address is kept to tell overwriting from replacing: a new entry put in front of the old
  // one would also return the new value, but from another place.
  void *where = map_get_(&m.head, "k");
  ASSERT_EQ(map_set_(&m.head, "k", &two, sizeof two), 0);
  EXPECT_EQ(map_get_(&m.head, "k"), where);
  EXPECT_EQ(DecodeFixed64(where), 2u);
  EXPECT_EQ(Get64(&m.head, "other"), 1u);
  EXPECT_EQ(m.head.entry_count, 2u);
}

TEST(MapTest, EmptyKeyIsAnOrdinaryKey) {
  HeapMap m;
  const uint64_t v = 7;
  ASSERT_EQ(map_set_(&m.head, "", &v, sizeof v), 0);
  EXPECT_EQ(Get64(&m.head, ""), 7u);
  EXPECT_EQ(map_get_(&m.head, "a"), nullptr);
  map_cursor cursor = map_iter_();
  // The key returned is a pointer to an empty string, not NULL. A walk must therefore end on a
  // null pointer and never on an empty key, or it would stop early here.
  ASSERT_STREQ(map_next_(&m.head, &cursor), "");
  EXPECT_EQ(cursor.entry->hash, 5381u);
}

TEST(MapTest, KeysSharingSixteenBytesAreSeparateEntriesInOneChainNewestFirst) {
  // With equal hashes these keys share a bucket at every table size, so only a comparison of the
  // full strings can separate them. The last key is the bare prefix, which the others extend.
  const std::string prefix = "/var/www/site/ab";  // 16 bytes
  const std::vector<std::string> keys = {prefix + "1", prefix + "2", prefix + "3", prefix + "4",
                                         prefix + "5", prefix};
  HeapMap m;
  for (size_t i = 0; i < keys.size(); i++) {
    const uint64_t v = i;
    ASSERT_EQ(map_set_(&m.head, keys[i].c_str(), &v, sizeof v), 0);
  }
  for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(Get64(&m.head, keys[i].c_str()), i);
  // This key hashes to the same chain, so the search has to compare it with all six entries and
  // still report nothing.
  EXPECT_EQ(map_get_(&m.head, (prefix + "6").c_str()), nullptr);

  // Insertions two, three and five each rebuild the table, so newest-first order must survive
  // relinking as well as insertion. Position 0 is keys[5], the bare prefix, and position 5 is
  // keys[0].
  const auto walk = Walk(&m.head);
  ASSERT_EQ(walk.size(), keys.size());
  for (size_t i = 0; i < walk.size(); i++) {
    EXPECT_EQ(walk[i].first, keys[keys.size() - 1 - i]) << "position " << i;
  }
}

TEST(MapTest, IncrementCountsFromOne) {
  HeapMap m;
  // The first call finds no entry and has to create one that counts from zero, giving 1; the next
  // two add to it in place, giving 3.
  for (int i = 0; i < 3; i++) ASSERT_EQ(map_increment_int_(&m.head, "hits", sizeof(int)), 0);
  ASSERT_EQ(map_increment_int_(&m.head, "misses", sizeof(int)), 0);
  EXPECT_EQ(DecodeFixed32(map_get_(&m.head, "hits")), 3u);
  EXPECT_EQ(DecodeFixed32(map_get_(&m.head, "misses")), 1u);
  EXPECT_EQ(m.head.entry_count, 2u);
}

TEST(MapTest, IncrementWraps) {
  HeapMap m;
  // Stored with a width of four bytes, the same as the increment uses, so adding one carries out
  // of the top bit and leaves 0.
  const uint32_t max = 0xFFFFFFFFu;
  ASSERT_EQ(map_set_(&m.head, "n", &max, sizeof max), 0);
  ASSERT_EQ(map_increment_int_(&m.head, "n", sizeof(int)), 0);
  EXPECT_EQ(DecodeFixed32(map_get_(&m.head, "n")), 0u);
}

TEST(MapTest, WidthsThatCannotHoldTheValueAreRefused) {
  HeapMap m;
  const uint64_t v = 1;
  EXPECT_EQ(map_set_(&m.head, "k", &v, -1), -1);
  // Two bytes cannot hold an int. The refusal has to come before anything is allocated, which the
  // null bucket array below confirms.
  EXPECT_EQ(map_increment_int_(&m.head, "k", 2), -1);
  EXPECT_EQ(m.head.entry_count, 0u);
  EXPECT_EQ(m.head.buckets, nullptr);
}

TEST(MapTest, RemoveUnlinksFromAnyChainPosition) {
  const std::string prefix = "0123456789abcdef";  // one shared hash: one chain
  HeapMap m;
  for (const char *suffix : {"a", "b", "c"}) {
    const uint64_t v = static_cast<uint64_t>(suffix[0]);
    ASSERT_EQ(map_set_(&m.head, (prefix + suffix).c_str(), &v, sizeof v), 0);
  }
  // Taken before the removals: three insertions have grown the table to 4 buckets, and emptying
  // the map must leave that number as it is.
  const uint32_t buckets = m.head.bucket_count;
  // Chain is c, b, a: remove the middle, then the head, then the tail.
  for (const char *suffix : {"b", "c", "a"}) {
    // Shares no chain position with the stored keys, so removing it must change neither the
    // entries nor the count, whatever state the chain is in by then.
    map_remove_(&m.head, "absent");
    map_remove_(&m.head, (prefix + suffix).c_str());
    EXPECT_EQ(map_get_(&m.head, (prefix + suffix).c_str()), nullptr);
    // Whatever the walk still reaches must also be found by lookup with the same value, so a
    // removal that joined the chain wrongly is noticed at once.
    for (const auto &[key, value] : Walk(&m.head)) EXPECT_EQ(Get64(&m.head, key.c_str()), value);
  }
  EXPECT_EQ(m.head.entry_count, 0u);
  EXPECT_EQ(m.head.bucket_count, buckets) << "the table never shrinks";
  EXPECT_TRUE(Walk(&m.head).empty());
}

// ---------------------------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------------------------

TEST(MapIterTest, FreshCursorOnEmptyMapEndsAtOnce) {
  alignas(8) map_head head{};
  map_cursor cursor = map_iter_();
  // The starting bucket is one before bucket 0 in 32-bit arithmetic: adding 1 wraps to 0. It also
  // differs from the end position, which is bucket_count.
  EXPECT_EQ(cursor.bucket, 0xFFFFFFFFu);
  EXPECT_EQ(cursor.entry, nullptr);
  EXPECT_EQ(map_value_(&cursor), nullptr);
  EXPECT_EQ(map_next_(&head, &cursor), nullptr);
  EXPECT_EQ(map_next_(&head, &cursor), nullptr);
}

TEST(MapIterTest, WalkVisitsBucketsInOrderAndChainsNewestFirst) {
  HeapMap m;
  std::map<std::string, uint64_t> inserted;  // key -> insertion number
  // The loop counter is both the insertion number and the stored value, so the walk's values alone
  // tell which of two entries is newer. The 33rd insertion doubles the table from 32 to 64, so
  // relinked chains are covered too.
  for (uint64_t i = 0; i < 37; i++) {
    const std::string key = "k" + std::to_string(i * 7919);
    inserted[key] = i;
    ASSERT_EQ(map_set_(&m.head, key.c_str(), &i, sizeof i), 0);
  }
  const auto walk = Walk(&m.head);
  ASSERT_EQ(walk.size(), inserted.size());
  for (size_t i = 0; i < walk.size(); i++) {
    EXPECT_EQ(walk[i].second, inserted.at(walk[i].first));
    if (i == 0) continue;
    const uint32_t before = BucketOf(&m.head, walk[i - 1].first);
    const uint32_t here = BucketOf(&m.head, walk[i].first);
    // Equal buckets are allowed because a chain yields several entries in a row; a smaller bucket
    // after a larger one would mean the walk went back.
    EXPECT_LE(before, here);
    if (before == here) {
      EXPECT_GT(walk[i - 1].second, walk[i].second) << "chain not newest first";
    }
  }
}

TEST(MapIterTest, EndIsSticky) {
  HeapMap m;
  const uint64_t v = 1;
  ASSERT_EQ(map_set_(&m.head, "only", &v, sizeof v), 0);
  map_cursor cursor = map_iter_();
  ASSERT_STREQ(map_next_(&m.head, &cursor), "only");
  EXPECT_EQ(DecodeFixed64(map_value_(&cursor)), 1u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(map_next_(&m.head, &cursor), nullptr);
    EXPECT_EQ(map_value_(&cursor), nullptr);
    // The finished cursor rests at bucket_count, here 1, with no entry. If it moved on with each
    // call it could wrap round and begin the walk again.
    EXPECT_EQ(cursor.bucket, m.head.bucket_count);
  }
}

TEST(MapIterTest, RemovingTheFirstKeyOfFreshCursorsEmptiesTheMap) {
  HeapMap m;
  for (uint64_t i = 0; i < 20; i++) {
    ASSERT_EQ(map_set_(&m.head, ("script" + std::to_string(i)).c_str(), &i, sizeof i), 0);
  }
  int removed = 0;
  for (;;) {
    // A new cursor each round, because the removal releases the entry the previous one stands on
    // and its next link can no longer be read.
    map_cursor cursor = map_iter_();
    const char *key = map_next_(&m.head, &cursor);
    if (key == nullptr) break;
    // The key points into the entry being removed, so it must not be used after this call.
    map_remove_(&m.head, key);
    // Bounds the loop: if a removal did nothing, the same first key would come back for ever, and
    // the 21st round stops the test instead.
    ASSERT_LE(++removed, 20);
  }
  EXPECT_EQ(removed, 20);
  EXPECT_EQ(m.head.entry_count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Deinit and typed conveniences
// ---------------------------------------------------------------------------------------------

TEST(MapTest, DeinitZeroesTheHeadAndTheMapIsUsableAgain) {
  alignas(8) typed_map m;
  typed_map_init(&m);
  const uint64_t v = 5;
  for (const char *key : {"a", "b", "c"}) ASSERT_EQ(typed_map_set(&m, key, &v), 0);
  // Leaves a non-null lookup_result behind for the check after map_deinit_. By then it points to
  // released memory, so it is compared with NULL and not followed.
  ASSERT_NE(typed_map_get(&m, "b"), nullptr);
  map_deinit_(&m.head);
  const map_head zero{};
  EXPECT_EQ(std::memcmp(&m.head, &zero, sizeof zero), 0);
  EXPECT_NE(m.lookup_result, nullptr) << "convenience fields are left as they were";
  EXPECT_EQ(map_get_(&m.head, "b"), nullptr);
  ASSERT_EQ(typed_map_set(&m, "d", &v), 0);
  // The map starts over from the zeroed head, so its first insertion makes a table of one bucket
  // rather than reusing the earlier size.
  EXPECT_EQ(m.head.bucket_count, 1u);
  map_deinit_(&m.head);
}

TEST(TypedMapTest, GetRecordsTheLookupResultAlsoWhenNothingIsFound) {
  alignas(8) typed_map m;
  typed_map_init(&m);
  int target = 0;
  // The map's value is the pointer itself: the set receives the address of ptr and stores the
  // eight bytes found there, so the result of a lookup must be decoded once more to reach target.
  const void *ptr = &target;
  ASSERT_EQ(typed_map_set(&m, "p", &ptr), 0);
  EXPECT_EQ(std::memcmp(m.value_slot, &ptr, sizeof ptr), 0) << "value staged in value_slot";

  void *found = typed_map_get(&m, "p");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(m.lookup_result, found);
  EXPECT_EQ(DecodePointer<int>(found), &target);

  // A failed lookup must replace the earlier result, or a caller reading lookup_result would take
  // the value of "p" for that of "q".
  EXPECT_EQ(typed_map_get(&m, "q"), nullptr);
  EXPECT_EQ(m.lookup_result, nullptr);
  map_deinit_(&m.head);
}

// ---------------------------------------------------------------------------------------------
// Maps in arenas
// ---------------------------------------------------------------------------------------------

// The same operations, in the arena and on the heap.
void BuildMixed(const map_allocator &alloc, map_head *head) {
  for (uint64_t i = 0; i < 40; i++) {
    ASSERT_EQ(SetU64(alloc, head, ("/usr/lib/php/" + std::to_string(i * 31)).c_str(), i), 0);
  }
  // Takes out 14 of the 40 keys, leaving 26 and chains with gaps for later insertions. The final
  // loop adds n0 to n3, counted 3, 3, 2 and 2 times, and ten x keys, so the map ends with 40
  // entries.
  for (uint64_t i = 0; i < 40; i += 3) {
    map_remove_in(alloc, head, ("/usr/lib/php/" + std::to_string(i * 31)).c_str());
  }
  for (uint64_t i = 0; i < 10; i++) {
    ASSERT_EQ(map_increment_int_in(alloc, head, ("n" + std::to_string(i % 4)).c_str(), 8), 0);
    ASSERT_EQ(SetU64(alloc, head, ("x" + std::to_string(i)).c_str(), 100 + i), 0);
  }
}

TEST(MapArenaTest, ArenaAndHeapMapsWalkInTheSameOrder) {
  TestArena arena(1 << 16);
  alignas(8) map_head in_arena{};
  HeapMap on_heap;
  // An ASSERT inside BuildMixed returns from that helper alone; this wrapper stops the test as
  // well, so that two half-built maps are not compared.
  ASSERT_NO_FATAL_FAILURE(BuildMixed(RegionAllocator(arena.get()), &in_arena));
  ASSERT_NO_FATAL_FAILURE(BuildMixed(kHeapAllocator, &on_heap.head));

  EXPECT_EQ(in_arena.bucket_count, on_heap.head.bucket_count);
  EXPECT_EQ(in_arena.entry_count, on_heap.head.entry_count);
  // Equal walks mean equal bucket and chain order, not just equal contents: the allocator must not
  // influence hashing, growth or relinking.
  EXPECT_EQ(Walk(&in_arena), Walk(&on_heap.head));

  EXPECT_TRUE(arena.Contains(in_arena.buckets));
  map_cursor cursor = map_iter_();
  while (map_next_(&in_arena, &cursor)) EXPECT_TRUE(arena.Contains(cursor.entry));

  const uint64_t used = brp_get_inuse(arena.get());
  map_deinit_in(RegionAllocator(arena.get()), &in_arena);
  EXPECT_LT(brp_get_inuse(arena.get()), used);
  // Zero is the right total because the head is a local variable, and the arena has served nothing
  // but this map's entries and tables.
  EXPECT_EQ(brp_get_inuse(arena.get()), 0u) << "every entry and the table went back";
}

// Rebases every pointer of a typed_map at `map_offset` whose values are pointers into the arena,
// walking the copy by the documented offsets only.
void RelocateTypedMap(const unsigned char *from, unsigned char *to, size_t size,
                      size_t map_offset) {
  unsigned char *head = to + map_offset;
  // Each pointer is rebased before it is followed. Until then the copy still holds addresses in
  // `from`, and decoding one would lead the walk back into the original.
  ASSERT_NO_FATAL_FAILURE(RelocatePointer(head + 0, from, to, size));
  auto *buckets = DecodePointer<unsigned char>(head + 0);
  const uint32_t bucket_count = DecodeFixed32(head + 8);
  for (uint32_t i = 0; i < bucket_count; i++) {
    // `link` is the address of the field that holds a pointer, not the pointer itself: first the
    // bucket slot, then the next field at offset 16 of each entry. Both kinds are so rebased by
    // the same step, and an empty bucket ends the loop at once.
    unsigned char *link = buckets + 8 * i;
    for (;;) {
      ASSERT_NO_FATAL_FAILURE(RelocatePointer(link, from, to, size));
      auto *e = DecodePointer<unsigned char>(link);
      if (e == nullptr) break;
      ASSERT_NO_FATAL_FAILURE(RelocatePointer(e + 8, from, to, size));
      // Runs after the line above, since the value's place is known only once the pointer at
      // offset 8 is rebased. The value is an arena address in turn, so it needs the same
      // treatment.
      ASSERT_NO_FATAL_FAILURE(RelocatePointer(DecodePointer<unsigned char>(e + 8), from, to, size));
      link = e + 16;
    }
  }
}

std::vector<std::string> StoredKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 25; i++) keys.push_back("func_" + std::to_string(i * 13));
  keys.push_back("a_very_long_function_name_1");  // shares 16 bytes with the next
  keys.push_back("a_very_long_function_name_2");
  return keys;
}

// A typed_map record in `arena` mapping each stored key to an arena text; NULL when the arena
// runs out.
typed_map *BuildStoredMap(void *arena) {
  // The zeroed record is already an empty typed_map, so no initialization call follows.
  auto *record = static_cast<typed_map *>(brp_calloc(arena, sizeof(typed_map), 1));
  if (record == nullptr) return nullptr;
  for (const auto &key : StoredKeys()) {
    // The text is copied into the arena because the map stores only its address; a pointer to the
    // temporary string would dangle and could not be moved with the arena.
    const char *name = brp_strdup(arena, ("value of " + key).c_str());
    if (name == nullptr) return nullptr;
    if (typed_map_set_in(RegionAllocator(arena), record, key.c_str(), &name) != 0) return nullptr;
  }
  return record;
}

// Looks every stored key up in a map that was moved to [base, base + size).
void ExpectStoredMapUsable(typed_map *map, const unsigned char *base, size_t size) {
  for (const auto &key : StoredKeys()) {
    void *value = typed_map_get(map, key.c_str());
    ASSERT_NE(value, nullptr) << key;
    const void *recorded = map->lookup_result;  // a packed field: copied, never bound
    EXPECT_EQ(recorded, value);
    const auto *name = DecodePointer<const unsigned char>(value);
    // A pointer that was not rebased would still lead to the old memory and perhaps to the right
    // text, so its range is checked before the text is compared.
    EXPECT_TRUE(name >= base && name < base + size) << key;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(name)), "value of " + key);
  }
  // The stored func_ numbers are multiples of 13, so this one was never inserted; the miss must
  // also clear lookup_result.
  EXPECT_EQ(typed_map_get(map, "func_1"), nullptr);
  const void *recorded = map->lookup_result;
  EXPECT_EQ(recorded, nullptr);
  size_t walked = 0;
  map_cursor cursor = map_iter_();
  while (map_next_(&map->head, &cursor)) walked++;
  EXPECT_EQ(walked, StoredKeys().size());
}

TEST(MapArenaTest, MapCopiedToAnotherAddressIsLookedUpInPlace) {
  const size_t size = 1 << 14;
  TestArena arena(size);
  typed_map *record = BuildStoredMap(arena.get());
  ASSERT_NE(record, nullptr);
  // The record's distance from the start of the arena is the one thing that stays true in the
  // copy, where it locates the record again.
  const size_t map_offset = reinterpret_cast<unsigned char *>(record) - arena.bytes();

  // The copy sits at another address, and one byte off 8-byte alignment.
  std::vector<unsigned char> buffer(size + 1);
  unsigned char *copy = buffer.data() + 1;
  std::memcpy(copy, arena.bytes(), size);
  ASSERT_NO_FATAL_FAILURE(RelocateTypedMap(arena.bytes(), copy, size, map_offset));
  std::memset(arena.bytes(), 0xAA, size);  // nothing may still point at the original

  ExpectStoredMapUsable(reinterpret_cast<typed_map *>(copy + map_offset), copy, size);
}

TEST(MapArenaTest, MapSurvivesDumpAndRestore) {
  testing::TempDir dir;
  testing::TwinArenas twins(1 << 14);
  ASSERT_TRUE(twins.Build([](void *arena) {
    // The table of numbered pointers has to exist before a pointer can be stored in it. Number 0
    // is how the map is found after the restore, when its address has changed.
    if (brp_make_pointers_table(arena, 1) != 0) return false;
    typed_map *record = BuildStoredMap(arena);
    brp_set_pointer_to_number(arena, 0, record);
    return record != nullptr;
  }));
  const std::string path = dir.File("map.rules");
  ASSERT_EQ(twins.Dump(path), 0);

  void *restored = brp_restore_dump(path.c_str(), ZELT_DUMP_KEY);
  ASSERT_NE(restored, nullptr);
  auto *map = static_cast<typed_map *>(brp_get_pointer_with_number(restored, 0));
  ASSERT_NE(map, nullptr);
  ExpectStoredMapUsable(map, static_cast<unsigned char *>(restored), twins.size());
  // The map's table, entries and texts all lie inside this one block, so freeing it releases them
  // together; the map itself must not be deinitialized on the heap.
  std::free(restored);
}

// A database builder may build in an arena whose blocks held other records before: every byte
// of an entry a dump carries (its padding and the tail of its key's field included) is written,
// so the entries of a map built over freed blocks are the same bytes, whatever those blocks
// held. Both builds free the same blocks, so the arenas' layouts are the same; only the old
// bytes differ (zeros, as in a fresh arena, or 0xFF).
TEST(MapArenaTest, EntriesBuiltOverFreshAndReusedBlocksAreTheSameBytes) {
  const auto build = [](testing::TestArena &arena, int old_byte) {
    std::vector<void *> blocks;
    // Sizes from 16 to 399 leave freed blocks of many lengths, each filled with old_byte, for the
    // map's entries and tables to land in.
    for (uint64_t size = 16; size < 400; size += 1) {
      void *p = brp_malloc(arena.get(), size);
      EXPECT_NE(p, nullptr);
      std::memset(p, old_byte, size);
      blocks.push_back(p);
    }
    // The rest of the arena is taken, so that the next-fit allocator comes back to the freed
    // blocks for the map.
    for (uint64_t size : {1024, 64, 16}) {
      while (brp_malloc(arena.get(), size) != nullptr) {
      }
    }
    for (void *p : blocks) brp_free(arena.get(), p);
    return BuildStoredMap(arena.get());
  };
  testing::TestArena fresh_arena{1 << 17};
  testing::TestArena reused_arena{1 << 17};
  const typed_map *fresh = build(fresh_arena, 0x00);
  const typed_map *reused = build(reused_arena, 0xFF);
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(reused, nullptr);
  const auto *fresh_base = static_cast<const unsigned char *>(fresh_arena.get());
  const auto *reused_base = static_cast<const unsigned char *>(reused_arena.get());
  int entries = 0;
  for (uint32_t b = 0; b < fresh->head.bucket_count; ++b) {
    for (const map_entry *e = DecodePointer<map_entry>(&fresh->head.buckets[b]); e != nullptr;
         e = DecodePointer<map_entry>(&e->next)) {
      // The offset found in the first arena is used in the second too, which holds because both
      // went through the same sequence of allocations and frees.
      const uint64_t offset = reinterpret_cast<const unsigned char *>(e) - fresh_base;
      // The key with its NUL, rounded up to 8: "func_0" needs 7 bytes and takes 8, "func_104"
      // needs 9 and takes 16, so seven tail bytes are compared there.
      const uint64_t key_field = (std::strlen(map_entry_key(e)) + 1 + 7) & ~uint64_t{7};
      // The entry's header and key field, pointers taken relative to each arena.
      const auto relative = [&](const unsigned char *base, const unsigned char *at) {
        std::string bytes(reinterpret_cast<const char *>(at), MAP_ENTRY_KEY_OFFSET + key_field);
        // The value and next pointers differ between arenas by their base addresses, so they are
        // turned into offsets. NULL stays 0, as subtracting a base from it would give a different
        // number in each arena.
        for (const size_t field : {size_t{8}, size_t{16}}) {
          const uint64_t p = DecodeFixed64(at + field);
          EncodeFixed64(bytes.data() + field, p == 0 ? 0 : p - reinterpret_cast<uintptr_t>(base));
        }
        return bytes;
      };
      EXPECT_EQ(relative(fresh_base, fresh_base + offset),
                relative(reused_base, reused_base + offset))
          << map_entry_key(e);
      ++entries;
    }
  }
  // Without this, an empty map would pass by comparing nothing.
  EXPECT_GT(entries, 0);
}

// Out of memory while building an entry, or while growing the table: -1, and the map keeps
// exactly the entries it had, with nothing left allocated.
TEST(MapArenaTest, OutOfMemoryLeavesTheMapAsItWas) {
  enum class Op { kSet, kIncrement };
  enum class Fails { kEntry, kTable };
  const struct {
    uint64_t existing;  // entries before the failing insertion; 0, 1 and 4 fill the table
    Op op;
    Fails fails;
  } cases[] = {
      {0, Op::kSet, Fails::kEntry},       {0, Op::kSet, Fails::kTable},
      {1, Op::kSet, Fails::kEntry},       {1, Op::kSet, Fails::kTable},
      {4, Op::kSet, Fails::kEntry},       {4, Op::kSet, Fails::kTable},
      {4, Op::kIncrement, Fails::kEntry}, {4, Op::kIncrement, Fails::kTable},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("existing " + std::to_string(c.existing) + (c.op == Op::kSet ? " set" : " inc") +
                 (c.fails == Fails::kEntry ? " entry" : " table"));
    TestArena arena(1024);
    const map_allocator alloc = RegionAllocator(arena.get());
    alignas(8) map_head head{};
    for (uint64_t i = 0; i < c.existing; i++) {
      const char key[] = {static_cast<char>('a' + i), '\0'};
      ASSERT_EQ(SetU64(alloc, &head, key, i), 0);
    }
    const map_head before = head;
    const int width = c.op == Op::kSet ? 8 : 4;
    // A set needs 24 + 8 + 8 = 40 bytes and an increment 24 + 8 + 4 = 36.
    const uint64_t entry_size = 24 + 8 + width;  // one-character key
    // The free space selects the step that fails: one byte less than the entry stops its
    // allocation, while exactly the entry's size lets it be built and leaves nothing for the
    // larger table.
    ASSERT_NO_FATAL_FAILURE(
        LeaveFreeAtRover(arena.get(), c.fails == Fails::kEntry ? entry_size - 1 : entry_size));
    const uint64_t free_before = brp_get_free(arena.get());

    const uint64_t v = 99;
    const int rc = c.op == Op::kSet ? map_set_in(alloc, &head, "z", &v, width)
                                    : map_increment_int_in(alloc, &head, "z", width);
    EXPECT_EQ(rc, -1);
    // The bucket pointer and both counts are compared as bytes, so a table that was replaced or an
    // entry that was counted too soon is caught even if lookups still succeed.
    EXPECT_EQ(std::memcmp(&head, &before, sizeof head), 0);
    EXPECT_EQ(map_get_(&head, "z"), nullptr);
    for (uint64_t i = 0; i < c.existing; i++) {
      const char key[] = {static_cast<char>('a' + i), '\0'};
      EXPECT_EQ(Get64(&head, key), i);
    }
    EXPECT_EQ(Walk(&head).size(), c.existing);
    // Matters most in the table cases, where the entry was already allocated when the growth
    // failed and has to be given back.
    EXPECT_EQ(brp_get_free(arena.get()), free_before) << "the new entry was not released";
  }
}

}  // namespace
}  // namespace zelt
