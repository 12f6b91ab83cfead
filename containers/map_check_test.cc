// The load-time check of a large stored map: the check depth by depth (MapDepthsFitIn) must
// answer as the walk along the chains does (MapChainsFitIn), and leave the same steps, whatever
// the damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "containers/map_internal.h"
#include "containers/stored_bounds.h"
#include "testing/test_arena.h"
#include "util/coding.h"
#include "zelt/containers.h"

namespace zelt {
namespace {

using testing::TestArena;

constexpr int kKeys = 20000;  // a table of 32768 buckets, above the depth check's threshold
constexpr uint64_t kValueWidth = 8;

map_entry *Head(const map_head *head, uint32_t bucket) {
  return DecodePointer<map_entry>(&head->buckets[bucket]);
}
void SetHead(map_head *head, uint32_t bucket, const void *e) { EncodePointer(&head->buckets[bucket], e); }
map_entry *Next(const map_entry *e) { return DecodePointer<map_entry>(&e->next); }
void SetNext(map_entry *e, const void *next) { EncodePointer(&e->next, next); }

uint32_t ChainLength(const map_head *head, uint32_t bucket) {
  uint32_t n = 0;
  for (const map_entry *e = Head(head, bucket); e != nullptr; e = Next(e)) n++;
  return n;
}

// The first bucket whose chain holds at least `length` entries, and an empty bucket.
uint32_t BucketWithChain(const map_head *head, uint32_t length) {
  for (uint32_t b = 0; b < head->bucket_count; b++) {
    if (ChainLength(head, b) >= length) return b;
  }
  ADD_FAILURE() << "no chain of " << length;
  return 0;
}
uint32_t EmptyBucket(const map_head *head) {
  for (uint32_t b = 0; b < head->bucket_count; b++) {
    if (Head(head, b) == nullptr) return b;
  }
  ADD_FAILURE() << "no empty bucket";
  return 0;
}
map_entry *Nth(const map_head *head, uint32_t bucket, uint32_t n) {
  map_entry *e = Head(head, bucket);
  while (n-- > 0) e = Next(e);
  return e;
}

// A stored map of kKeys entries built in an arena as a database writer builds it.
struct StoredMap {
  TestArena arena{4u << 20};
  map_head *head = nullptr;
  StoredBounds bounds{};

  StoredMap() {
    const map_allocator alloc = RegionAllocator(arena.get());
    head = static_cast<map_head *>(brp_malloc(arena.get(), sizeof(map_head)));
    std::memset(head, 0, sizeof *head);
    for (int i = 0; i < kKeys; i++) {
      const std::string key = "host" + std::to_string(i * 7919) + ".example";
      const uint64_t value = static_cast<uint64_t>(i);
      EXPECT_EQ(map_set_in(alloc, head, key.c_str(), &value, kValueWidth), 0);
    }
    bounds = StoredBounds::Of(arena.get(), arena.size());
  }
  const unsigned char *outside() const { return bounds.hi + 64; }
};

// A value rule whose check refuses one value address.
const void *refused_value = nullptr;
bool RefuseOne(const void *value, const StoredBounds &) { return value != refused_value; }

struct Damage {
  const char *name;
  bool fits;  // what both checks must answer
  // Damages the map; returns the steps to grant given what an undamaged check takes.
  uint64_t (*apply)(StoredMap &m, uint64_t needed);
  bool refuse_a_value = false;
};

const Damage kDamages[] = {
    {"none", true, [](StoredMap &, uint64_t needed) { return 3 * needed; }},
    {"steps exactly enough", true, [](StoredMap &, uint64_t needed) { return needed; }},
    {"one step short", false, [](StoredMap &, uint64_t needed) { return needed - 1; }},
    {"entry_count one short", false,
     [](StoredMap &m, uint64_t needed) {
       m.head->entry_count--;
       return 3 * needed;
     }},
    {"a bucket outside", false,
     [](StoredMap &m, uint64_t needed) {
       SetHead(m.head, EmptyBucket(m.head), m.outside());
       return 3 * needed;
     }},
    {"an entry cut by the end", false,
     [](StoredMap &m, uint64_t needed) {
       SetNext(Nth(m.head, BucketWithChain(m.head, 2), 1), m.bounds.hi - 10);
       return 3 * needed;
     }},
    {"a third link outside", false,
     [](StoredMap &m, uint64_t needed) {
       SetNext(Nth(m.head, BucketWithChain(m.head, 3), 2), m.outside());
       return 3 * needed;
     }},
    {"a value outside", false,
     [](StoredMap &m, uint64_t needed) {
       map_entry *e = Nth(m.head, BucketWithChain(m.head, 2), 1);
       EncodePointer(&e->value, m.bounds.hi - 4);
       return 3 * needed;
     }},
    {"a value its rule refuses", false,
     [](StoredMap &m, uint64_t needed) {
       refused_value = DecodePointer<void>(&Nth(m.head, BucketWithChain(m.head, 3), 2)->value);
       return 3 * needed;
     },
     true},
    {"a chain that loops", false,
     [](StoredMap &m, uint64_t needed) {
       const uint32_t b = BucketWithChain(m.head, 2);
       SetNext(Nth(m.head, b, ChainLength(m.head, b) - 1), Head(m.head, b));
       return 3 * needed;
     }},
    // Chains may share a tail: each visit counts against entry_count, as the walk counts it.
    {"a shared tail counted", true,
     [](StoredMap &m, uint64_t needed) {
       const uint32_t b = BucketWithChain(m.head, 3);
       SetHead(m.head, EmptyBucket(m.head), Nth(m.head, b, 1));
       m.head->entry_count += ChainLength(m.head, b) - 1;
       return 3 * needed;
     }},
    {"a shared tail not counted", false,
     [](StoredMap &m, uint64_t needed) {
       const uint32_t b = BucketWithChain(m.head, 3);
       SetHead(m.head, EmptyBucket(m.head), Nth(m.head, b, 1));
       return 3 * needed;
     }},
};

TEST(MapCheckTest, TheCheckByDepthAnswersAsTheChainWalk) {
  for (const Damage &d : kDamages) {
    SCOPED_TRACE(d.name);
    StoredMap m;
    const uint32_t buckets = m.head->bucket_count;  // a packed field: the macro binds a reference
    ASSERT_GE(buckets, kDepthCheckMinBuckets);
    const uint64_t needed = uint64_t{m.head->bucket_count} + m.head->entry_count;
    refused_value = nullptr;
    const uint64_t granted = d.apply(m, needed);
    const MapValueRule rule{kValueWidth, d.refuse_a_value ? RefuseOne : nullptr};

    uint64_t chain_steps = granted;
    const bool by_chains = MapChainsFitIn(m.head, m.bounds, rule, &chain_steps);
    uint64_t depth_steps = granted;
    bool done = false;
    const bool by_depths = MapDepthsFitIn(m.head, m.bounds, rule, &depth_steps, &done);
    uint64_t chosen_steps = granted;
    const bool chosen = MapFitsIn(m.head, m.bounds, rule, &chosen_steps);

    EXPECT_TRUE(done);
    EXPECT_EQ(by_chains, d.fits);
    EXPECT_EQ(by_depths, d.fits);
    EXPECT_EQ(chosen, d.fits);
    if (d.fits) {
      EXPECT_EQ(depth_steps, chain_steps);
      EXPECT_EQ(chosen_steps, chain_steps);
    }
  }
}

// Random damage, one to three links or counts at a time: the two checks agree on every map.
TEST(MapCheckTest, BothChecksAgreeUnderRandomDamage) {
  StoredMap m;
  std::vector<map_entry *> entries;
  for (uint32_t b = 0; b < m.head->bucket_count; b++) {
    for (map_entry *e = Head(m.head, b); e != nullptr; e = Next(e)) entries.push_back(e);
  }
  const uint64_t needed = uint64_t{m.head->bucket_count} + m.head->entry_count;
  uint64_t state = 0x9E3779B97F4A7C15u;
  const auto random = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  int refused = 0;
  for (int trial = 0; trial < 400; trial++) {
    struct Saved {
      void *at;
      unsigned char bytes[8];
    };
    std::vector<Saved> saved;
    const auto save = [&](void *at) {
      Saved s{at, {}};
      std::memcpy(s.bytes, at, 8);
      saved.push_back(s);
    };
    const uint32_t entry_count = m.head->entry_count;
    uint64_t granted = 3 * needed;
    for (uint64_t k = 0, n = 1 + random(3); k < n; k++) {
      map_entry *e = entries[random(entries.size())];
      switch (random(6)) {
        case 0:  // a link to another entry: shared tails and loops
          save(&e->next);
          SetNext(e, entries[random(entries.size())]);
          break;
        case 1:  // a bucket to an entry, or emptied
          save(&m.head->buckets[random(m.head->bucket_count)]);
          EncodePointer(saved.back().at, random(2) == 0 ? nullptr : entries[random(entries.size())]);
          break;
        case 2:  // a link anywhere inside, or just outside
          save(&e->next);
          SetNext(e, m.bounds.lo + random(m.bounds.hi - m.bounds.lo + 64));
          break;
        case 3:
          m.head->entry_count = entry_count + static_cast<uint32_t>(random(7)) - 3;
          break;
        case 4:
          granted = needed + random(7) - 3;
          break;
        default:  // a value anywhere inside, or just outside
          save(&e->value);
          EncodePointer(&e->value, m.bounds.lo + random(m.bounds.hi - m.bounds.lo + 16));
          break;
      }
    }
    const MapValueRule rule{kValueWidth, nullptr};
    uint64_t chain_steps = granted;
    const bool by_chains = MapChainsFitIn(m.head, m.bounds, rule, &chain_steps);
    uint64_t depth_steps = granted;
    bool done = false;
    const bool by_depths = MapDepthsFitIn(m.head, m.bounds, rule, &depth_steps, &done);
    ASSERT_TRUE(done) << "trial " << trial;
    ASSERT_EQ(by_depths, by_chains) << "trial " << trial;
    if (by_chains) {
      ASSERT_EQ(depth_steps, chain_steps) << "trial " << trial;
    }
    refused += by_chains ? 0 : 1;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) std::memcpy(it->at, it->bytes, 8);
    m.head->entry_count = entry_count;
  }
  // Both answers occur: the damage is neither always fatal nor always harmless.
  EXPECT_GT(refused, 40);
  EXPECT_LT(refused, 360);
}

// An empty table above the threshold takes a step per bucket and nothing more: given exactly
// that, both checks accept it and leave no step; one step short, both refuse it.
TEST(MapCheckTest, AnEmptyLargeTableTakesExactlyItsBucketCount) {
  StoredMap m;
  for (uint32_t b = 0; b < m.head->bucket_count; b++) SetHead(m.head, b, nullptr);
  m.head->entry_count = 0;
  const uint32_t buckets = m.head->bucket_count;
  ASSERT_GE(buckets, kDepthCheckMinBuckets);
  const MapValueRule rule{kValueWidth, nullptr};
  for (const uint64_t granted : {uint64_t{buckets}, uint64_t{buckets} - 1}) {
    SCOPED_TRACE(granted);
    const bool fits = granted == buckets;
    uint64_t chain_steps = granted;
    EXPECT_EQ(MapChainsFitIn(m.head, m.bounds, rule, &chain_steps), fits);
    uint64_t depth_steps = granted;
    bool done = false;
    EXPECT_EQ(MapDepthsFitIn(m.head, m.bounds, rule, &depth_steps, &done), fits);
    EXPECT_TRUE(done);
    uint64_t chosen_steps = granted;
    EXPECT_EQ(MapFitsIn(m.head, m.bounds, rule, &chosen_steps), fits);
    if (fits) {
      EXPECT_EQ(chain_steps, 0u);
      EXPECT_EQ(depth_steps, 0u);
      EXPECT_EQ(chosen_steps, 0u);
    }
  }
}

// A table below the threshold, or one whose bucket count is no power of two, is left to the
// chain walk, untouched.
TEST(MapCheckTest, SmallOrMalformedTablesAreLeftToTheChainWalk) {
  StoredMap m;
  uint64_t steps = 1u << 20;
  bool done = true;
  map_head small = *m.head;
  small.bucket_count = kDepthCheckMinBuckets / 2;
  MapDepthsFitIn(&small, m.bounds, {kValueWidth, nullptr}, &steps, &done);
  EXPECT_FALSE(done);
  map_head odd = *m.head;
  odd.bucket_count = m.head->bucket_count - 1;
  MapDepthsFitIn(&odd, m.bounds, {kValueWidth, nullptr}, &steps, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(steps, 1u << 20);
}

}  // namespace
}  // namespace zelt
