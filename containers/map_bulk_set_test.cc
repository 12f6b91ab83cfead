#include "containers/map_bulk_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "containers/map_internal.h"
#include "testing/test_arena.h"
#include "util/coding.h"
#include "zelt/containers.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

using testing::TestArena;

// An empty heap map, released at scope exit.
struct HeapMap {
  alignas(8) map_head head{};
  ~HeapMap() { map_deinit_(&head); }
};

// Every chain of the table, bucket by bucket, each from its head: (key, 8-byte value).
using Chains = std::vector<std::vector<std::pair<std::string, uint64_t>>>;

Chains ChainsOf(const map_head *head) {
  Chains chains(head->bucket_count);
  for (uint32_t b = 0; b < head->bucket_count; b++) {
    for (const map_entry *e = head->buckets[b].head; e != nullptr; e = e->next) {
      const uint32_t stored = e->hash;  // a packed field: the macro binds a reference
      EXPECT_EQ(stored, map_hash(map_entry_key(e)));
      chains[b].emplace_back(map_entry_key(e), DecodeFixed64(e->value));
    }
  }
  return chains;
}

struct Step {
  std::string key;
  uint64_t value;
};

// "/var/www/vhosts/" is 16 bytes: these keys all share one hash.
std::string Vhost(int i) { return "/var/www/vhosts/site" + std::to_string(i) + "/index.php"; }

std::vector<Step> Distinct(int n, std::string (*name)(int)) {
  std::vector<Step> steps;
  for (int i = 0; i < n; i++) steps.push_back({name(i), uint64_t(i) + 1});
  return steps;
}

std::string Short(int i) { return "k" + std::to_string(i); }

// Keys sharing 16 bytes, each set again later with another value, some several times.
std::vector<Step> RepeatedVhosts() {
  std::vector<Step> steps = Distinct(200, Vhost);
  for (int i = 0; i < 200; i += 3) steps.push_back({Vhost(i), 1000 + uint64_t(i)});
  for (int i = 0; i < 200; i += 9) steps.push_back({Vhost(i), 5000 + uint64_t(i)});
  return steps;
}

// A mix: short keys, the empty key, shared prefixes, prefixes of one another.
std::vector<Step> Mixed() {
  std::vector<Step> steps;
  for (int i = 0; i < 40; i++) {
    steps.push_back({Short(i), uint64_t(i)});
    steps.push_back({Vhost(i % 7), uint64_t(100 + i)});
  }
  steps.push_back({"", 7});
  steps.push_back({"0123456789abcdef", 8});
  steps.push_back({"0123456789abcdefg", 9});
  steps.push_back({"0123456789abcde", 10});
  steps.push_back({"", 11});
  return steps;
}

// The map after the same sets through map_set_in and through a MapBulkSetter, each over a map
// that first holds `before` (set one by one): the same results, table, chains and values.
TEST(MapBulkSetterTest, EndsAsTheSameSetsOneByOne) {
  const struct {
    const char *what;
    std::vector<Step> before;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing", {}, {}},
      {"one key", {}, {{"a", 1}}},
      {"growth points", {}, Distinct(17, Short)},
      {"short distinct keys", {}, Distinct(300, Short)},
      {"keys sharing 16 bytes", {}, Distinct(300, Vhost)},
      {"repeated keys sharing 16 bytes", {}, RepeatedVhosts()},
      {"mixed", {}, Mixed()},
      {"onto a map holding keys", Distinct(5, Vhost), RepeatedVhosts()},
      {"onto a full table", Distinct(8, Short), Mixed()},
      {"only keys present", Distinct(9, Vhost), Distinct(9, Vhost)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    HeapMap one_by_one, bulk;
    for (const Step &s : c.before) {
      ASSERT_EQ(map_set_(&one_by_one.head, s.key.c_str(), &s.value, 8), 0);
      ASSERT_EQ(map_set_(&bulk.head, s.key.c_str(), &s.value, 8), 0);
    }
    {
      MapBulkSetter setter(kHeapAllocator, &bulk.head);
      for (const Step &s : c.steps) {
        ASSERT_EQ(map_set_(&one_by_one.head, s.key.c_str(), &s.value, 8), 0);
        ASSERT_EQ(setter.Set(s.key.c_str(), &s.value, 8), 0);
      }
      setter.Finish();
    }
    EXPECT_EQ(bulk.head.bucket_count, one_by_one.head.bucket_count);
    EXPECT_EQ(bulk.head.entry_count, one_by_one.head.entry_count);
    EXPECT_EQ(ChainsOf(&bulk.head), ChainsOf(&one_by_one.head));
  }
}

// New keys wait for Finish; a present key, also one still waiting, is overwritten at once. The
// destructor finishes, and a finished setter indexes the map afresh on its next Set.
TEST(MapBulkSetterTest, NewKeysAppearAtFinishAndTheSetterCanGoOn) {
  HeapMap map, expected;
  const uint64_t one = 1, two = 2, three = 3;
  ASSERT_EQ(map_set_(&map.head, "old", &one, 8), 0);
  {
    MapBulkSetter setter(kHeapAllocator, &map.head);
    EXPECT_FALSE(setter.Indexed());
    ASSERT_EQ(setter.Set("old", &two, 8), 0);
    EXPECT_TRUE(setter.Indexed());
    EXPECT_EQ(DecodeFixed64(map_get_(&map.head, "old")), 2u);
    ASSERT_EQ(setter.Set("new", &one, 8), 0);
    ASSERT_EQ(setter.Set("new", &three, 8), 0);
    EXPECT_EQ(map_get_(&map.head, "new"), nullptr);
    EXPECT_EQ(map.head.entry_count, 1u);
    setter.Finish();
    EXPECT_FALSE(setter.Indexed());
    EXPECT_EQ(DecodeFixed64(map_get_(&map.head, "new")), 3u);
    ASSERT_EQ(setter.Set("new", &two, 8), 0);
    ASSERT_EQ(setter.Set("later", &two, 8), 0);
  }
  for (const char *key : {"old", "new", "later"}) {
    ASSERT_EQ(map_set_(&expected.head, key, &two, 8), 0);
  }
  EXPECT_EQ(ChainsOf(&map.head), ChainsOf(&expected.head));
}

TEST(MapBulkSetterTest, NegativeWidthIsRefused) {
  HeapMap map;
  const uint64_t v = 1;
  MapBulkSetter setter(kHeapAllocator, &map.head);
  EXPECT_EQ(setter.Set("a", &v, -1), -1);
  setter.Finish();
  EXPECT_EQ(map.head.entry_count, 0u);
}

// Out of memory in an arena: an entry that cannot be built fails its Set; a table that cannot
// grow at Finish leaves the entries inserted one by one, those that find no room released.
// Either way the map stays consistent and nothing is left allocated once it is released.
TEST(MapBulkSetterTest, OutOfMemoryKeepsTheMapConsistentAndLeaksNothing) {
  for (const size_t arena_size : {size_t{1024}, size_t{2048}, size_t{4096}}) {
    SCOPED_TRACE("arena " + std::to_string(arena_size));
    TestArena arena(arena_size);
    const map_allocator alloc = RegionAllocator(arena.get());
    const uint64_t in_use_at_start = brp_get_inuse(arena.get());
    alignas(8) map_head head{};
    const std::vector<Step> steps = RepeatedVhosts();
    std::vector<int> results;
    {
      MapBulkSetter setter(alloc, &head);
      for (const Step &s : steps) results.push_back(setter.Set(s.key.c_str(), &s.value, 8));
    }
    EXPECT_NE(std::count(results.begin(), results.end(), -1), 0) << "the arena never ran out";
    // Every key is found with the value of its last set, or is absent; the chains hold exactly
    // entry_count entries, each in the bucket of its hash.
    uint64_t found = 0;
    for (int i = 0; i < 200; i++) {
      uint64_t last = 0;
      for (const Step &s : steps) {
        if (s.key == Vhost(i)) last = s.value;
      }
      const void *value = map_get_(&head, Vhost(i).c_str());
      if (value == nullptr) continue;
      ++found;
      EXPECT_EQ(DecodeFixed64(value), last) << Vhost(i);
    }
    EXPECT_EQ(head.entry_count, found);
    uint64_t chained = 0;
    for (const auto &chain : ChainsOf(&head)) chained += chain.size();
    EXPECT_EQ(chained, found);
    EXPECT_LE(head.entry_count, head.bucket_count);
    map_deinit_in(alloc, &head);
    EXPECT_EQ(brp_get_inuse(arena.get()), in_use_at_start);
  }
}

}  // namespace
}  // namespace zelt
