/*
 * Tests the parameter list through its C entry points: appending copies, numbering nodes, bounding
 * values and releasing the chain. The caller owns the param_list and the calls own the nodes, so a
 * test either uses ScopedList or frees the list itself. The failed flag is set by hand because no
 * test here makes an allocation fail.
 */
#include <string>

#include <gtest/gtest.h>

#include "zelt/params.h"

namespace {

// A list released at scope exit, so that LeakSanitizer sees every copy freed.
struct ScopedList {
  param_list list{};
  ~ScopedList() { zelt_free_func_params(&list); }
};

TEST(ParamListTest, AppendsLinkInOrderWithPositions) {
  ScopedList l;
  ASSERT_EQ(zelt_add_func_param_value_add(&l.list, "v1", "n1", 100), 0);
  ASSERT_EQ(zelt_add_func_param_value_add(&l.list, "v2", nullptr, 100), 0);
  ASSERT_EQ(zelt_add_func_param(&l.list, "v3", 100), 0);
  // This entry point drops its third argument, so the node gets a null name even though one is
  // passed.
  ASSERT_EQ(zelt_add_func_param_value(&l.list, "v4", "ignored", 100), 0);

  EXPECT_EQ(l.list.count, 4);
  EXPECT_EQ(l.list.failed, 0);
  const char *values[] = {"v1", "v2", "v3", "v4"};
  const char *names[] = {"n1", nullptr, nullptr, nullptr};
  const param_node *node = l.list.head;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->value, values[i]);
    if (names[i] == nullptr) {
      EXPECT_EQ(node->name, nullptr);
    } else {
      EXPECT_STREQ(node->name, names[i]);
    }
    EXPECT_EQ(node->position, i + 1);
    if (i == 3) {
      EXPECT_EQ(node, l.list.tail);
    }
    node = node->next;
  }
  EXPECT_EQ(node, nullptr);
}

TEST(ParamListTest, CopiesAreTheListsOwn) {
  ScopedList l;
  std::string value = "value", name = "name";
  ASSERT_EQ(zelt_add_func_param_value_add(&l.list, value.c_str(), name.c_str(), 10), 0);
  value.assign("CHANGED");
  name.assign("CHANGED");
  EXPECT_STREQ(l.list.head->value, "value");
  EXPECT_STREQ(l.list.head->name, "name");
}

TEST(ParamListTest, LimitBoundsTheCopyAndIsCapped) {
  const std::string long_value(2000, 'q');
  struct Case {
    std::string value;
    int limit;
    std::string kept;
    int stored_limit;
  };
  // The limit is capped before copying, and the node records the capped number: 2000 characters
  // with limit 5000 keep 1024 and store 1024. A negative limit skips the bound, so -1 keeps all
  // 2000 and is stored unchanged. Limit 0 still links a node, with empty text.
  const Case cases[] = {
      {"abcdef", 3, "abc", 3},
      {"abcdef", 0, "", 0},
      {"abcdef", 6, "abcdef", 6},
      {"abcdef", 1024, "abcdef", 1024},
      {"abcdef", 5000, "abcdef", 1024},
      {long_value, 5000, std::string(1024, 'q'), 1024},
      {long_value, -1, long_value, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    ScopedList l;
    ASSERT_EQ(zelt_add_func_param(&l.list, c.value.c_str(), c.limit), 0);
    EXPECT_EQ(l.list.head->value, c.kept);
    EXPECT_EQ(l.list.head->limit, c.stored_limit);
  }
}

TEST(ParamListTest, NullValueIsCopiedAsEmptyText) {
  ScopedList l;
  ASSERT_EQ(zelt_add_func_param_value_add(&l.list, nullptr, "n", 5), 0);
  EXPECT_STREQ(l.list.head->value, "");
  EXPECT_STREQ(l.list.head->name, "n");
}

TEST(ParamListTest, FreeEmptiesTheListAndKeepsTheFailedFlag) {
  param_list list{};
  ASSERT_EQ(zelt_add_func_param(&list, "a", 5), 0);
  ASSERT_EQ(zelt_add_func_param_value_add(&list, "b", "name", 5), 0);
  list.failed = 1;
  // Freeing resets head, tail and count but not failed, so a caller can still see an earlier
  // failure after releasing the nodes.
  zelt_free_func_params(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.failed, 1);

  // The emptied list is reusable and numbers from 1 again.
  ASSERT_EQ(zelt_add_func_param(&list, "c", 5), 0);
  EXPECT_EQ(list.head->position, 1);
  EXPECT_EQ(list.count, 1);
  zelt_free_func_params(&list);
}

TEST(ParamListTest, FreeLeavesAnEmptyListUntouched) {
  param_list list{};
  list.count = 3;  // whatever the caller left there
  // The call returns as soon as it sees a null head, before it reaches the line that clears count.
  zelt_free_func_params(&list);
  EXPECT_EQ(list.count, 3);
  zelt_free_func_params(nullptr);
}

TEST(ParamListTest, NullListIsRefused) {
  EXPECT_EQ(zelt_add_func_param(nullptr, "a", 5), -1);
  EXPECT_EQ(zelt_add_func_param_value(nullptr, "a", nullptr, 5), -1);
  EXPECT_EQ(zelt_add_func_param_value_add(nullptr, "a", "n", 5), -1);
}

}  // namespace
