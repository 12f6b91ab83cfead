#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared-storage/region_format.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// An arena in a heap buffer, initialised, with a few bytes of guard after it.
class Arena {
 public:
  explicit Arena(uint64_t size) : bytes_(size + 16, 0xAB), size_(size) {
    EXPECT_EQ(brp_malloc_init2(get(), size), 0);
  }
  void *get() { return bytes_.data(); }
  uint8_t *at(uint64_t offset) { return bytes_.data() + offset; }
  uint64_t offset_of(const void *p) const {
    return static_cast<uint64_t>(static_cast<const uint8_t *>(p) - bytes_.data());
  }
  std::string Picture() {
    char buf[256];
    brp_return_allocation_picture(get(), buf, sizeof buf);
    return buf;
  }
  // Copies of the packed header fields (a reference to one would be misaligned).
  struct BlockFields {
    uint64_t block_size;
    char status;
  };
  static BlockFields Block(const void *payload) {
    const auto *h = reinterpret_cast<const block_header *>(static_cast<const uint8_t *>(payload) - 11);
    return {h->block_size, h->status};
  }
  const arena_header *Header() { return ArenaHeader(get()); }
  uint64_t size() const { return size_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t size_;
};

TEST(RegionInit, RefusesSmallArenasAndKeepsInitialisedOnes) {
  std::vector<uint8_t> small(67, 0);
  EXPECT_EQ(brp_malloc_init2(small.data(), 67), -1);
  EXPECT_EQ(brp_malloc_init3(small.data(), 0), -1);

  std::vector<uint8_t> buf(68, 0xFF);
  ASSERT_EQ(brp_malloc_init3(buf.data(), 68), 0);
  const arena_header *h = ArenaHeader(buf.data());
  EXPECT_EQ(h->magic, 12345);
  EXPECT_EQ(h->alloc_alg, 0);
  EXPECT_EQ(h->arena_size, 68u);
  EXPECT_EQ(h->rover, nullptr);
  EXPECT_EQ(buf[67], 0);  // the whole region is zeroed
  EXPECT_EQ(brp_get_alloc_alg(buf.data()), 0);

  // A first allocation of 1 byte fills a 68-byte arena.
  void *p = brp_malloc(buf.data(), 1);
  EXPECT_EQ(p, buf.data() + 67);
  EXPECT_EQ(brp_malloc(buf.data(), 1), nullptr);

  // Initialising again keeps every block.
  EXPECT_EQ(brp_malloc_init2(buf.data(), 68), 0);
  EXPECT_EQ(brp_get_inuse(buf.data()), 1u);
  EXPECT_EQ(brp_malloc_init_1(buf.data(), 68, 0), 0);
  EXPECT_EQ(brp_get_inuse(buf.data()), 1u);
}

TEST(RegionFresh, FirstAllocationSizes) {
  const uint64_t S = 200;
  {
    Arena a(S);
    void *p = brp_malloc(a.get(), S - 67);
    ASSERT_EQ(p, a.at(67));
    EXPECT_EQ(a.Picture(), "U");
    EXPECT_EQ(a.Block(p).block_size, S - 67);
    EXPECT_EQ(static_cast<void *>(a.Header()->rover), a.at(56));
  }
  {
    Arena a(S);
    EXPECT_EQ(brp_malloc(a.get(), S - 66), nullptr);
    EXPECT_EQ(a.Header()->alloc_count, 1u);
    EXPECT_EQ(a.Header()->bytes_requested, S - 66);
    EXPECT_EQ(a.Header()->rover, nullptr);
  }
  // 1 to 11 bytes left over: a tail no walk visits, rover on the first block.
  for (uint64_t r = 1; r <= 11; ++r) {
    Arena a(S);
    void *p = brp_malloc(a.get(), S - 67 - r);
    ASSERT_NE(p, nullptr) << r;
    EXPECT_EQ(a.Picture(), "U") << r;
    EXPECT_EQ(static_cast<void *>(a.Header()->rover), a.at(56)) << r;
    void *h = nullptr;
    EXPECT_EQ(brp_get_next_region_info(a.get(), p, &h), p) << r;  // wraps to itself
    EXPECT_EQ(brp_get_free(a.get()), 0u) << r;
  }
  // 12 left over: a free block of 1 byte, and rover designates it.
  {
    Arena a(S);
    void *p = brp_malloc(a.get(), S - 67 - 12);
    EXPECT_EQ(a.Picture(), "UF");
    EXPECT_EQ(brp_get_free(a.get()), 1u);
    EXPECT_EQ(static_cast<void *>(a.Header()->rover), static_cast<uint8_t *>(p) + S - 79);
  }
}

TEST(RegionSearch, ExactFitWholeTakeAndSplit) {
  struct Case {
    uint64_t free_size;
    uint64_t ask;
    uint64_t taken_size;  // block_size of the block handed out
    std::string picture;  // after the allocation
  };
  const Case cases[] = {
      {30, 30, 30, "UUU"},   // exact fit
      {41, 30, 41, "UUU"},   // s + 11: taken whole, keeps its larger size
      {42, 30, 30, "UUFU"},  // s + 12: split into s and a free block of 1
      {29, 30, 0, "UFU"},    // too small, nothing to absorb: fails
  };
  for (const Case &c : cases) {
    // used 10 | free c.free_size | used 10 (fills the arena exactly)
    Arena a(56 + 3 * 11 + 10 + c.free_size + 10);
    void *u1 = brp_malloc(a.get(), 10);
    void *f = brp_malloc(a.get(), c.free_size);
    void *u2 = brp_malloc(a.get(), 10);
    ASSERT_TRUE(u1 && f && u2);
    ASSERT_EQ(a.Picture(), "UUU");
    brp_free(a.get(), f);
    void *p = brp_malloc(a.get(), c.ask);
    if (c.taken_size == 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      EXPECT_EQ(p, f);
      EXPECT_EQ(a.Block(p).block_size, c.taken_size);
    }
    EXPECT_EQ(a.Picture(), c.picture) << c.free_size;
  }
}

// used 20, free 20, free 20, free 20, used 20, free 47 (last), rover on the last block.
TEST(RegionSearch, WrapsAndCoalescesIntoSplit) {
  Arena a(56 + 5 * 31 + 11 + 47);
  void *b[5];
  for (void *&p : b) p = brp_malloc(a.get(), 20);
  EXPECT_EQ(a.Picture(), "UUUUUF");
  brp_free(a.get(), b[1]);
  brp_free(a.get(), b[2]);
  brp_free(a.get(), b[3]);
  uint8_t *last = a.at(56 + 5 * 31);
  ASSERT_EQ(a.Header()->rover, last);
  ASSERT_EQ(Arena::Block(last + 11).block_size, 47u);

  void *p = brp_malloc(a.get(), 60);
  ASSERT_EQ(p, b[1]);
  EXPECT_EQ(a.Block(p).block_size, 60u);
  uint8_t *rest = static_cast<uint8_t *>(p) + 60;
  EXPECT_EQ(Arena::Block(rest + 11).block_size, 11u);
  EXPECT_EQ(Arena::Block(rest + 11).status, 'F');
  EXPECT_EQ(a.Header()->rover, rest);
  EXPECT_EQ(a.Picture(), "UUFUF");
}

// Several separated too-small free blocks: the search must end after one lap, fail, and keep the
// joins it made on the way.
TEST(RegionSearch, FailingSearchOverSeparatedFreeBlocksEnds) {
  // U10 F10 F10 U10 F10 U10 F10 F10 F10 U10, filling the arena exactly.
  const char layout[] = "UFFUFUFFFU";
  const int n = sizeof layout - 1;
  Arena a(56 + n * 21);
  std::vector<void *> blocks;
  for (int i = 0; i < n; ++i) blocks.push_back(brp_malloc(a.get(), 10));
  for (int i = 0; i < n; ++i) {
    if (layout[i] == 'F') brp_free(a.get(), blocks[i]);
  }
  ASSERT_EQ(a.Picture(), layout);
  const uint64_t free_before = brp_get_free(a.get());

  EXPECT_EQ(brp_malloc(a.get(), 100), nullptr);
  // F F joined into 31, F F F into 52; the lone one stays 10.
  EXPECT_EQ(a.Picture(), "UFUFUFU");
  EXPECT_EQ(a.Block(blocks[1]).block_size, 31u);
  EXPECT_EQ(a.Block(blocks[4]).block_size, 10u);
  EXPECT_EQ(a.Block(blocks[6]).block_size, 52u);
  EXPECT_EQ(brp_get_free(a.get()), free_before + 3 * 11);
  EXPECT_EQ(a.Header()->alloc_count, static_cast<uint64_t>(n) + 1);

  // Rover still designates a live block, and the joined room is now usable without overlap.
  uint8_t *rover = a.Header()->rover;
  EXPECT_TRUE(rover[0] == 'B' && rover[1] == 'R');
  void *p = brp_malloc(a.get(), 52);
  EXPECT_EQ(p, blocks[6]);
  std::memset(p, 0x11, 52);
  EXPECT_EQ(a.Picture(), "UFUFUUU");
  EXPECT_EQ(a.Block(blocks[9]).status, 'U');
  EXPECT_EQ(a.Block(blocks[9]).block_size, 10u);
}

TEST(RegionSearch, RoverAbsorbedMovesToAbsorbingBlock) {
  // U10 F10 F10 U10 with no block able to hold 40 bytes.
  Arena a(56 + 4 * 21);
  void *b[4];
  for (void *&p : b) p = brp_malloc(a.get(), 10);
  brp_free(a.get(), b[1]);
  brp_free(a.get(), b[2]);
  // Point rover at the first block so the search meets b[1] before b[2].
  ArenaHeader(a.get())->rover = a.at(56);
  EXPECT_EQ(brp_malloc(a.get(), 40), nullptr);
  EXPECT_EQ(a.Header()->rover, a.at(56));
  EXPECT_EQ(a.Picture(), "UFU");

  // With rover on d[2], the search starts there; d[1] later absorbs it and becomes both the
  // rover and the stop marker.
  Arena c(56 + 4 * 21);
  void *d[4];
  for (void *&p : d) p = brp_malloc(c.get(), 10);
  brp_free(c.get(), d[1]);
  brp_free(c.get(), d[2]);
  ArenaHeader(c.get())->rover = static_cast<uint8_t *>(d[2]) - 11;
  EXPECT_EQ(brp_malloc(c.get(), 40), nullptr);
  EXPECT_EQ(c.Picture(), "UFU");
  EXPECT_EQ(c.Header()->rover, static_cast<uint8_t *>(d[1]) - 11);
}

TEST(RegionRelease, DoubleFreeAndBadPointers) {
  Arena a(300);
  void *p = brp_malloc(a.get(), 16);
  brp_free(a.get(), p);
  CaptureStderr();
  brp_free(a.get(), p);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("is freed earlier\n"), std::string::npos);
  EXPECT_EQ(a.Picture(), "FF");

  void *q = brp_malloc(a.get(), 16);
  CaptureStderr();
  brp_free(a.get(), static_cast<uint8_t *>(q) + 3);
  EXPECT_NE(GetCapturedStderr().find("is garbage\n"), std::string::npos);
  EXPECT_EQ(a.Block(q).status, 'U');

  brp_free(a.get(), nullptr);  // nothing, no message
  CaptureStderr();
  brp_free(a.get(), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(RegionRelease, PointerBeforeFirstBlockIsReportedAndChecksGoOn) {
  Arena a(300);
  brp_malloc(a.get(), 16);
  // A payload address inside the arena header: reported as corrupted, then the marker check
  // (the header holds no 'B','R' there) stops it.
  CaptureStderr();
  brp_free(a.get(), a.at(20));
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("corrupted, out of storage\n"), std::string::npos);
  EXPECT_NE(err.find("is garbage\n"), std::string::npos);
}

TEST(RegionReleaseDeathTest, StrictZeroingReleaseAborts) {
  Arena a(300);
  void *p = brp_malloc(a.get(), 16);
  std::memset(p, 0x7F, 16);
  brp_free_null(a.get(), p);
  const uint8_t *bytes = static_cast<const uint8_t *>(p);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(a.Block(p).status, 'F');
  EXPECT_DEATH(brp_free_null(a.get(), p), "is freed earlier");
  void *q = brp_malloc(a.get(), 16);
  EXPECT_DEATH(brp_free_null(a.get(), static_cast<uint8_t *>(q) + 1), "is garbage");
  EXPECT_DEATH(brp_free_null(a.get(), a.at(30)), "corrupted, out of storage");
}

TEST(RegionRealloc, CopiesAndReleasesOldBlock) {
  Arena a(400);
  EXPECT_NE(brp_realloc(a.get(), nullptr, 8), nullptr);  // NULL allocates
  char *p = static_cast<char *>(brp_malloc(a.get(), 8));
  std::memcpy(p, "abcdefgh", 8);
  char *q = static_cast<char *>(brp_realloc(a.get(), p, 20));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q, 8), "abcdefgh");
  EXPECT_EQ(a.Block(p).status, 'F');

  // Shrinking copies only the new size.
  char *r = static_cast<char *>(brp_realloc(a.get(), q, 3));
  EXPECT_EQ(std::string(r, 3), "abc");

  // Failure leaves the old block as it was.
  EXPECT_EQ(brp_realloc(a.get(), r, 10000), nullptr);
  EXPECT_EQ(a.Block(r).status, 'U');

  // A freed block is refused with its message.
  CaptureStderr();
  EXPECT_EQ(brp_realloc(a.get(), q, 4), nullptr);
  EXPECT_NE(GetCapturedStderr().find("is freed earlier\n"), std::string::npos);
}

TEST(RegionRealloc, ZeroingVariant) {
  Arena a(400);
  char *p = static_cast<char *>(brp_realloc_null(a.get(), nullptr, 6));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0);
  std::memcpy(p, "abcdef", 6);
  char *q = static_cast<char *>(brp_realloc_null(a.get(), p, 12));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q, 12), std::string("abcdef") + std::string(6, '\0'));
  EXPECT_EQ(a.Block(p).status, 'F');
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0) << "old payload zeroed";
  EXPECT_EQ(brp_realloc_null(a.get(), q, uint64_t{0x80000000}), nullptr);  // negative count
  EXPECT_EQ(a.Block(q).status, 'U');
}

TEST(RegionCalloc, ProductMustFitSigned32Bits) {
  Arena a(400);
  EXPECT_EQ(brp_calloc(a.get(), 1 << 16, 1 << 16), nullptr);
  EXPECT_EQ(brp_calloc(a.get(), -1, 4), nullptr);
  EXPECT_EQ(a.Header()->alloc_count, 0u);
  uint8_t *p = static_cast<uint8_t *>(brp_calloc(a.get(), 5, 4));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(a.Block(p).block_size, 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p[i], 0);
}

TEST(RegionWalk, NextRegionInfoWrapsAndRefusesDamage) {
  Arena a(300);
  void *p1 = brp_malloc(a.get(), 10);
  void *p2 = brp_malloc(a.get(), 10);
  void *h = nullptr;
  void *first = brp_get_next_region_info(a.get(), nullptr, &h);
  EXPECT_EQ(first, p1);
  EXPECT_EQ(h, a.at(56));
  EXPECT_EQ(brp_get_next_region_info(a.get(), p1, &h), p2);
  void *p3 = brp_get_next_region_info(a.get(), p2, &h);  // the free rest of the arena
  EXPECT_EQ(a.Block(p3).status, 'F');
  EXPECT_EQ(brp_get_next_region_info(a.get(), p3, &h), p1);  // wrapped

  EXPECT_EQ(brp_get_next_region_info(a.get(), static_cast<uint8_t *>(p1) + 1, &h), nullptr);
  EXPECT_EQ(h, reinterpret_cast<void *>(1));
  a.at(56)[0] = 'X';
  h = nullptr;
  EXPECT_EQ(brp_get_next_region_info(a.get(), nullptr, &h), nullptr);
  EXPECT_EQ(h, reinterpret_cast<void *>(1));
  CaptureStdout();
  char buf[8] = "zzzzzzz";
  brp_return_allocation_picture(a.get(), buf, sizeof buf);
  brp_return_allocation_stdout(a.get());
  EXPECT_EQ(GetCapturedStdout(), "Incorrect data\nIncorrect data\n");
  EXPECT_EQ(buf[0], 'z');
}

TEST(RegionWalk, PictureLengthLimit) {
  Arena a(300);
  for (int i = 0; i < 4; ++i) brp_malloc(a.get(), 10);
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  brp_return_allocation_picture(a.get(), buf, 2);
  EXPECT_EQ(std::string(buf, 3), std::string("U\0#", 3));
  brp_return_allocation_picture(a.get(), buf, 5);
  EXPECT_STREQ(buf, "UUU");
  brp_return_allocation_picture(a.get(), buf, 8);
  EXPECT_STREQ(buf, "UUUUF");
}

TEST(RegionWalk, StdoutListingAndSums) {
  Arena a(200);
  void *p = brp_malloc(a.get(), 10);
  brp_malloc(a.get(), 20);
  brp_free(a.get(), p);
  CaptureStdout();
  brp_return_allocation_stdout(a.get());
  // 200 - 56 - 3 * 11 - 30 = 81 bytes in the last free block.
  EXPECT_EQ(GetCapturedStdout(),
            "1) STATUS F SIZE 10 ST 56 DC 11\n"
            "2) STATUS U SIZE 20 ST 56 DC 11\n"
            "3) STATUS F SIZE 81 ST 56 DC 11\n"
            "----> SIZE 111 DIRTY 200\n");
  EXPECT_EQ(brp_get_free(a.get()), 91u);
  EXPECT_EQ(brp_get_inuse(a.get()), 20u);
  EXPECT_EQ(brp_get_next_elem(a.get()), a.at(56 + 11 + 10 + 11 + 20));
  EXPECT_EQ(brp_get_region_size(a.get()), 200u);
  EXPECT_EQ(brp_summary_allocation_size(a.get()), 3u * 11 + 30 + 56);
}

TEST(RegionPointerTable, MadeOnceAndBoundsChecked) {
  Arena a(400);
  EXPECT_EQ(brp_get_pointer_with_number(a.get(), 0), nullptr);  // no table yet
  brp_set_pointer_to_number(a.get(), 0, a.at(100));               // ignored
  ASSERT_EQ(brp_make_pointers_table(a.get(), 3), 0);
  void *table = a.Header()->pointer_table;
  EXPECT_EQ(a.Header()->pointer_count, 3u);
  brp_set_pointer_to_number(a.get(), 2, a.at(99));
  brp_set_pointer_to_number(a.get(), 3, a.at(98));  // out of range: ignored
  EXPECT_EQ(brp_get_pointer_with_number(a.get(), 2), a.at(99));
  EXPECT_EQ(brp_get_pointer_with_number(a.get(), 0), nullptr);
  EXPECT_EQ(brp_get_pointer_with_number(a.get(), 3), nullptr);
  EXPECT_EQ(brp_make_pointers_table(a.get(), 10), 0);
  EXPECT_EQ(static_cast<void *>(a.Header()->pointer_table), table);
  EXPECT_EQ(a.Header()->pointer_count, 3u);

  Arena small(100);
  EXPECT_EQ(brp_make_pointers_table(small.get(), 10), 1);
  EXPECT_EQ(small.Header()->pointer_table, nullptr);
  EXPECT_EQ(brp_make_pointers_table(small.get(), uint64_t{1} << 28), 1);
}

TEST(RegionCopies, StrdupStrndupDup) {
  Arena a(400);
  char *s = brp_strdup(a.get(), "hello");
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(a.Block(s).block_size, 6u);
  char *t = brp_strndup(a.get(), "hello", 3);
  EXPECT_STREQ(t, "hel");
  EXPECT_EQ(a.Block(t).block_size, 4u);
  char *u = brp_strndup(a.get(), "hi", 10);
  EXPECT_STREQ(u, "hi");
  const uint8_t raw[] = {0, 1, 2, 0, 4};
  void *d = brp_dup(a.get(), raw, sizeof raw);
  EXPECT_EQ(std::memcmp(d, raw, sizeof raw), 0);
  EXPECT_EQ(brp_dup(a.get(), raw, size_t{1} << 31), nullptr);
  Arena tiny(70);
  EXPECT_EQ(brp_strdup(tiny.get(), "this does not fit"), nullptr);
}

// Every public operation on zeroed memory prints its message and returns its failure value.
TEST(RegionUninitialised, EveryPublicOperationRefuses) {
  std::vector<uint8_t> zero(256, 0);
  void *z = zero.data();
  void *out = nullptr;
  char buf[4] = "abc";
  struct Op {
    const char *name;
    std::function<bool()> run;  // true when the failure value came back
  };
  const std::vector<Op> ops = {
      {"malloc", [&] { return brp_malloc(z, 1) == nullptr; }},
      {"free", [&] { brp_free(z, zero.data() + 100); return true; }},
      {"realloc", [&] { return brp_realloc(z, nullptr, 1) == nullptr; }},
      {"calloc", [&] { return brp_calloc(z, 1, 1) == nullptr; }},
      {"free_null", [&] { brp_free_null(z, zero.data() + 100); return true; }},
      {"realloc_null", [&] { return brp_realloc_null(z, nullptr, 1) == nullptr; }},
      {"brp_get_next_region_info",
       [&] { return brp_get_next_region_info(z, nullptr, &out) == nullptr; }},
      {"brp_return_allocation_picture",
       [&] { brp_return_allocation_picture(z, buf, sizeof buf); return buf[0] == 'a'; }},
      {"brp_get_next_elem", [&] { return brp_get_next_elem(z) == nullptr; }},
      {"brp_get_free", [&] { return brp_get_free(z) == 0; }},
      {"brp_get_inuse", [&] { return brp_get_inuse(z) == 0; }},
      {"brp_return_allocation_stdout", [&] { brp_return_allocation_stdout(z); return true; }},
      {"brp_make_pointers_table", [&] { return brp_make_pointers_table(z, 4) == 1; }},
      {"brp_get_pointer_with_number", [&] { return brp_get_pointer_with_number(z, 0) == nullptr; }},
      {"brp_set_pointer_to_number", [&] { brp_set_pointer_to_number(z, 0, z); return true; }},
      {"brp_get_region_size", [&] { return brp_get_region_size(z) == 0; }},
  };
  for (const Op &op : ops) {
    CaptureStdout();
    CaptureStderr();
    EXPECT_TRUE(op.run()) << op.name;
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "") << op.name;
    EXPECT_EQ(err, std::string(op.name) + " was used without init of array\n");
  }
  EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(brp_get_alloc_alg(z), -1);

  // An arena of another algorithm is refused the same way.
  std::vector<uint8_t> other(256, 0);
  ASSERT_EQ(brp_malloc_init_1(other.data(), other.size(), 1), 0);
  EXPECT_EQ(brp_get_alloc_alg(other.data()), 1);
  CaptureStderr();
  EXPECT_EQ(brp_malloc(other.data(), 1), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "malloc was used without init of array\n");
}

TEST(RegionStress, RandomOperationsKeepBlocksTiled) {
  Arena a(1 << 14);
  std::vector<std::pair<uint8_t *, uint64_t>> live;
  uint32_t seed = 12345;
  auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int step = 0; step < 5000; ++step) {
    if (!live.empty() && rnd() % 3 == 0) {
      size_t i = rnd() % live.size();
      brp_free(a.get(), live[i].first);
      live.erase(live.begin() + static_cast<long>(i));
      continue;
    }
    const uint64_t s = rnd() % 200;
    auto *p = static_cast<uint8_t *>(brp_malloc(a.get(), s));
    if (p == nullptr) continue;
    for (const auto &[q, qs] : live) {
      ASSERT_TRUE(p + s <= q || q + qs <= p) << "overlap at step " << step;
    }
    std::memset(p, static_cast<int>(step & 0xFF), s);
    live.emplace_back(p, s);
  }
  // Blocks still tile the arena: the walk reaches exactly the used bytes plus the free ones.
  uint64_t used = 0;
  for (const auto &[q, qs] : live) used += a.Block(q).block_size;
  EXPECT_EQ(brp_get_inuse(a.get()), used);
}

}  // namespace
}  // namespace zelt
