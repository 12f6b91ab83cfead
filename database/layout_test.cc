#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "database/database_internal.h"
#include "zelt/database.h"
#include "zelt/settings.h"

namespace {

void ExpectNoGlobalCopy() {
  EXPECT_EQ(global_copy_root, nullptr);
  EXPECT_EQ(func_dict_view, nullptr);
  EXPECT_EQ(domain_map_view, nullptr);
  EXPECT_EQ(func_dict_extra_view, nullptr);
  EXPECT_EQ(fp_table_view, nullptr);
  EXPECT_EQ(target_set_view, nullptr);
}

// Each test case runs in a process of its own, so this is the state at start.
TEST(GlobalCopyStateTest, EmptyAtStart) {
  ExpectNoGlobalCopy();
  const auto *bytes = reinterpret_cast<const unsigned char *>(&empty_root);
  EXPECT_TRUE(
      std::all_of(bytes, bytes + sizeof empty_root, [](unsigned char b) { return b == 0; }));
}

// Installing a root points the five views into it; the empty root (the combined database in
// use) gets none; clearing forgets them all.
TEST(GlobalCopyStateTest, InstallAndClear) {
  db_root root = {};
  zelt::InstallGlobalCopy(&root);
  EXPECT_EQ(global_copy_root, &root);
  EXPECT_EQ(func_dict_view, &root.func_dict);
  EXPECT_EQ(domain_map_view, &root.domain_map);
  EXPECT_EQ(func_dict_extra_view, &root.func_dict_extra);
  EXPECT_EQ(fp_table_view, &root.fp_table);
  EXPECT_EQ(target_set_view, &root.target_set);
  zelt::InstallGlobalCopy(&empty_root);
  EXPECT_EQ(global_copy_root, &empty_root);
  EXPECT_EQ(func_dict_view, nullptr);
  EXPECT_EQ(target_set_view, nullptr);
  zelt::InstallGlobalCopy(&root);
  zelt::ClearGlobalCopy();
  ExpectNoGlobalCopy();
}

TEST(CurrentDbPathTest, IsCutToFit) {
  EXPECT_STREQ(zelt_get_current_db_path(), "");
  zelt::SetCurrentDbPath("/db/.rules");
  EXPECT_STREQ(zelt_get_current_db_path(), "/db/.rules");
  const std::string longer(5000, 'd');
  zelt::SetCurrentDbPath(longer.c_str());
  EXPECT_EQ(std::string(zelt_get_current_db_path()), longer.substr(0, 4095));
  zelt::SetCurrentDbPath(nullptr);
  EXPECT_STREQ(zelt_get_current_db_path(), "");
}

// The records are part of the plain-C interface: the header, with its layout checks, must
// compile as C11 without a warning, next to glibc's own declarations.
TEST(DatabaseHeaderTest, CompilesAsC) {
  const std::string program =
      "#define _GNU_SOURCE\n"
      "#include <unistd.h>\n"
      "#include \"zelt/database.h\"\n"
      "int first_group_id(const db_root *root) {\n"
      "  const rule_group *g = root->group_list;\n"
      "  const struct group_member *m = g ? g->members : 0;\n"
      "  return m && m->rule ? (int)m->rule->fp_table.entry_list_count : 0;\n"
      "}\n";
  const std::string command = std::string("cc -std=c11 -Wall -Wextra -Werror -pedantic -I") +
                              ZELT_SOURCE_DIR + "/include -fsyntax-only -x c - 2>&1";
  FILE *cc = popen(command.c_str(), "w");
  ASSERT_NE(cc, nullptr);
  fwrite(program.data(), 1, program.size(), cc);
  const int status = pclose(cc);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cc rejected zelt/database.h (output above)";
}

}  // namespace
