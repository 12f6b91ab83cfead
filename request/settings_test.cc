/*
 * Drives the settings module through its C entry points and checks the result in the read-only
 * state that Settings() returns. The module holds a single process-wide instance, so the fixture
 * resets the library around every test and points the opts base directory at a temporary directory
 * of its own. The exclusion-list tests write a file there, set its modification time by hand and
 * load it, because that time decides whether the loader reads the file again. The remaining tests
 * cover the descriptor of the marks directory, the test flag, the parsing and release of the
 * internal configuration, and the filter on environment values.
 */
#include "zelt/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request/settings_internal.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "zelt/paths.h"

namespace zelt {
namespace {

using testing::TempDir;
using rules::WriteFile;

class SettingsTest : public ::testing::Test {
 protected:
  // State left by an earlier test would change the outcome here: a stored exclusion-list time
  // later than 1000 s, for instance, would make the files written below look already loaded.
  void SetUp() override {
    ResetLibraryState();
    ASSERT_EQ(zelt_set_opts_base_dir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the library lets go of its state while the temporary
  // directory object still exists.
  void TearDown() override {
    ResetLibraryState();
    zelt_set_opts_base_dir(nullptr);
  }

  // The loader looks up its file in the opts base directory, which SetUp sets to dir_, so a file
  // written under this name is the one it opens.
  std::string ExcludeListPath() const { return dir_.File("pd-combined-compiled"); }

  // Sets the file's modification time to sec seconds and nsec nanoseconds.
  void SetMtime(const std::string &path, time_t sec, long nsec) {
    // utimensat takes the access time first and the modification time second. Both get the same
    // value, though the loader looks at the second alone.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string ExcludeListData(size_t size) const {
    if (Settings().exclude_list_data == nullptr) return "<none>";
    return std::string(reinterpret_cast<const char *>(Settings().exclude_list_data), size);
  }

  TempDir dir_;
};

// ---- exclusion list -------------------------------------------------------------------------

TEST_F(SettingsTest, ExcludeListIsReadWholeAndOnlyWhenItChanged) {
  const std::string path = ExcludeListPath();
  // The length 8 is spelled out (3 letters, a NUL, 4 letters); without it the string would end at
  // the NUL with 3 bytes.
  WriteFile(path, std::string("pat\0tern", 8));
  SetMtime(path, 1000, 5);
  zelt_load_exclude_list("/srv/site");
  EXPECT_STREQ(Settings().exclude_list_base, "/srv/site");
  EXPECT_EQ(ExcludeListData(8), std::string("pat\0tern", 8));
  EXPECT_EQ(Settings().exclude_list_mtime, int64_t{1000} * 1000000000 + 5);

  // New contents under the same time are not seen; a later time (by one nanosecond) is.
  WriteFile(path, "NEWBYTES");
  // Writing the file moved its time to the present. Putting the old time back makes it equal to
  // the stored one, which the loader treats as current.
  SetMtime(path, 1000, 5);
  zelt_load_exclude_list(nullptr);
  // The base is recorded before the file is looked at, so it changes even though this load returns
  // early; a null base becomes "/".
  EXPECT_STREQ(Settings().exclude_list_base, "/");
  EXPECT_EQ(ExcludeListData(8), std::string("pat\0tern", 8));
  SetMtime(path, 1000, 6);
  zelt_load_exclude_list(nullptr);
  EXPECT_EQ(ExcludeListData(8), "NEWBYTES");
}

TEST_F(SettingsTest, MissingOrEmptyExcludeListKeepsTheLoadedCopy) {
  const std::string path = ExcludeListPath();
  WriteFile(path, "first");
  SetMtime(path, 1000, 0);
  zelt_load_exclude_list(nullptr);
  ASSERT_EQ(ExcludeListData(5), "first");

  // A size of 0 makes the loader return before it compares or stores the time, so 2000 s is not
  // recorded and the old copy survives.
  WriteFile(path, "");
  SetMtime(path, 2000, 0);
  zelt_load_exclude_list(nullptr);
  EXPECT_EQ(ExcludeListData(5), "first");
  ASSERT_EQ(unlink(path.c_str()), 0);
  zelt_load_exclude_list(nullptr);
  EXPECT_EQ(ExcludeListData(5), "first");
  EXPECT_EQ(Settings().exclude_list_mtime, int64_t{1000} * 1000000000);
}

TEST_F(SettingsTest, UnreadableExcludeListLeavesNoCopyUntilItChanges) {
  // A directory has a size and a time but cannot be read as a file.
  const std::string path = ExcludeListPath();
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  SetMtime(path, 3000, 0);
  zelt_load_exclude_list(nullptr);
  // The time is stored before the read is tried, so after the failure the data is null while the
  // stored time is already 3000 s.
  EXPECT_EQ(Settings().exclude_list_data, nullptr);
  EXPECT_EQ(Settings().exclude_list_mtime, int64_t{3000} * 1000000000);
}

TEST_F(SettingsTest, FreedExcludeListComesBackOnlyAfterAChange) {
  const std::string path = ExcludeListPath();
  WriteFile(path, "abc");
  SetMtime(path, 1000, 0);
  zelt_load_exclude_list(nullptr);
  // Freeing clears the data, its size and the fit flag but leaves the stored time at 1000 s, so
  // the next load takes the file as current and reads nothing.
  zelt_free_exclude_list();
  EXPECT_EQ(Settings().exclude_list_data, nullptr);
  zelt_load_exclude_list(nullptr);
  EXPECT_EQ(Settings().exclude_list_data, nullptr);
  SetMtime(path, 1001, 0);
  zelt_load_exclude_list(nullptr);
  EXPECT_EQ(ExcludeListData(3), "abc");
}

TEST_F(SettingsTest, ExcludeListComesFromTheBaseDirectory) {
  TempDir other;
  // Both files hold 5 bytes, so the comparison below tells them apart by content and not by
  // length.
  WriteFile(other.File("pd-combined-compiled"), "other");
  WriteFile(ExcludeListPath(), "mine!");
  ASSERT_EQ(zelt_set_opts_base_dir(other.path().c_str()), 0);
  zelt_load_exclude_list(dir_.path().c_str());  // the argument is only recorded
  EXPECT_EQ(ExcludeListData(5), "other");
}

TEST_F(SettingsTest, ExcludeListSwitch) {
  EXPECT_EQ(Settings().exclude_list_opt, 1);
  zelt_set_exclude_list_opt(0);
  EXPECT_EQ(Settings().exclude_list_opt, 0);
  // The value is stored as given: 7 stays 7 and is not reduced to 1.
  zelt_set_exclude_list_opt(7);
  EXPECT_EQ(Settings().exclude_list_opt, 7);
}

// ---- marks directory ------------------------------------------------------------------------

TEST_F(SettingsTest, MalwareDirectoryIsKeptOpenUntilReplaced) {
  const std::string marks = dir_.File("marks");
  ASSERT_EQ(mkdir(marks.c_str(), 0700), 0);
  zelt_set_malware_directory_config(marks.c_str());
  // Compares addresses, not text: the module keeps the caller's pointer, so `marks` has to outlive
  // its use as the configured path.
  EXPECT_EQ(Settings().malware_dir_path, marks.c_str());
  const int fd = Settings().malware_dir_fd;
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  zelt_set_malware_directory_config("");
  EXPECT_EQ(Settings().malware_dir_fd, -1);
  // Nothing may open a file between the close and this check, since the system could hand out the
  // same descriptor number again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the old descriptor was closed
  EXPECT_EQ(errno, EBADF);
}

// The marks check run with the configured descriptor finds a mark named by the SHA-256 of the
// resolved path, and finds nothing once the directory is unconfigured.
TEST_F(SettingsTest, MarksCheckUsesTheConfiguredDirectory) {
  const std::string marks = dir_.File("marks");
  const std::string scripts = dir_.File("srv");
  ASSERT_EQ(mkdir(marks.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(scripts.c_str(), 0700), 0);
  const std::string marked = scripts + "/evil.php";
  // 64 hexadecimal digits of the SHA-256 and the closing NUL.
  char name[65] = {};
  zelt_make_sha256_ex(marked.data(), marked.size(), name);
  WriteFile(marks + "/" + name, "");
  const std::string script = scripts + "/index.php";

  zelt_set_malware_directory_config(marks.c_str());
  ASSERT_GE(Settings().malware_dir_fd, 0);
  // The relative name is resolved against the directory of index.php. Neither script is created;
  // the `srv` directory is enough for the lookup.
  EXPECT_EQ(zelt_check_if_file_marked_as_danger("evil.php", script.c_str(),
                                                Settings().malware_dir_fd),
            1);
  EXPECT_EQ(zelt_check_if_file_marked_as_danger("other.php", script.c_str(),
                                                Settings().malware_dir_fd),
            0);
  zelt_set_malware_directory_config(nullptr);
  EXPECT_EQ(zelt_check_if_file_marked_as_danger("evil.php", script.c_str(),
                                                Settings().malware_dir_fd),
            0);
}

TEST_F(SettingsTest, MalwareDirectoryThatCannotBeOpenedGivesNoDescriptor) {
  WriteFile(dir_.File("plain"), "x");
  const std::string paths[] = {dir_.File("missing"), dir_.File("plain")};
  // Iterating by reference matters: the module keeps the pointer it is given, and a copy made for
  // one round would be gone while the pointer is still stored.
  for (const std::string &path : paths) {
    zelt_set_malware_directory_config(path.c_str());
    // O_DIRECTORY makes open fail for the regular file just as it fails for the missing one; the
    // path is recorded in both cases.
    EXPECT_EQ(Settings().malware_dir_fd, -1) << path;
    EXPECT_EQ(Settings().malware_dir_path, path.c_str());
  }
  zelt_set_malware_directory_config(nullptr);
  EXPECT_EQ(Settings().malware_dir_path, nullptr);
  EXPECT_EQ(Settings().malware_dir_fd, -1);
}

// ---- test flag --------------------------------------------------------------------------------

TEST_F(SettingsTest, TestFlagIsTurnedOff) {
  EXPECT_EQ(zelt_is_test_env_enabled(), 0);
  // No entry point turns the flag on; set it behind the module's back to see it turned off.
  const_cast<SettingsState &>(Settings()).test_env_enabled = 1;
  // The object behind the const reference is not itself const, so the write through the cast is
  // defined behaviour.
  EXPECT_EQ(zelt_is_test_env_enabled(), 1);
  zelt_check_test_enabled();
  EXPECT_EQ(zelt_is_test_env_enabled(), 0);
}

// ---- internal configuration -----------------------------------------------------------------

TEST_F(SettingsTest, InternalConfigKeepsTheLastValueOfEachKey) {
  const std::string path = dir_.File("config");
  // Covers a repeated key, a blank line, a line without '=', an empty key, a value that itself
  // contains '=' (the line splits at the first one), a carriage return that trimming removes, and
  // a last line without a newline.
  WriteFile(path,
            "a = 1\n"
            "b=two words \n"
            "\n"
            "novalue\n"
            "=x\n"
            "  c\t=\tx=y=z\r\n"
            "a=3\n"
            "last=no newline");
  zelt_read_internal_config(path.c_str());
  const struct {
    const char *key;
    const char *value;
  } cases[] = {{"a", "3"},    {"b", "two words"}, {"", "x"},
               {"c", "x=y=z"}, {"last", "no newline"}, {"novalue", nullptr}};
  for (const auto &c : cases) {
    const char *value = zelt_get_config_key(c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.key;
    } else {
      ASSERT_NE(value, nullptr) << c.key;
      EXPECT_STREQ(value, c.value) << c.key;
    }
  }
  // The five are a, b, the empty key, c and last; a counts once because its second line replaces
  // the first.
  EXPECT_EQ(Settings().internal_config.head.entry_count, 5u);
  EXPECT_EQ(zelt_get_config_key(nullptr), nullptr);
}

TEST_F(SettingsTest, InternalConfigLongLineArrivesInPieces) {
  // 29999 bytes of key fill the first piece; the rest of the line is a line of its own.
  const std::string path = dir_.File("config");
  // fgets stores at most 29999 characters in a 30000-byte buffer, so the first piece has no '='
  // and is dropped, and the next one is "tail=value".
  WriteFile(path, std::string(29999, 'k') + "tail=value\nz=1\n");
  zelt_read_internal_config(path.c_str());
  EXPECT_EQ(zelt_get_config_key(std::string(29999, 'k').c_str()), nullptr);
  ASSERT_NE(zelt_get_config_key("tail"), nullptr);
  EXPECT_STREQ(zelt_get_config_key("tail"), "value");
  EXPECT_STREQ(zelt_get_config_key("z"), "1");
}

TEST_F(SettingsTest, InternalConfigReadAgainReplacesTheMap) {
  const std::string first = dir_.File("first");
  const std::string second = dir_.File("second");
  WriteFile(first, "old=1\nshared=a\n");
  WriteFile(second, "shared=b\n");
  zelt_read_internal_config(first.c_str());
  zelt_read_internal_config(second.c_str());  // the first map is released (no leak)
  EXPECT_EQ(zelt_get_config_key("old"), nullptr);
  EXPECT_STREQ(zelt_get_config_key("shared"), "b");

  // The old map is released before the file is opened, so a failed open leaves an empty
  // configuration and not the previous one.
  zelt_read_internal_config(dir_.File("missing").c_str());
  EXPECT_EQ(zelt_get_config_key("shared"), nullptr);
}

TEST_F(SettingsTest, FreeingInternalConfigZeroesTheMap) {
  const std::string path = dir_.File("config");
  WriteFile(path, "k=v\n");
  zelt_read_internal_config(path.c_str());
  ASSERT_STREQ(zelt_get_config_key("k"), "v");
  zelt_free_internal_config();
  const typed_map zero{};
  // All bytes must be zero because zelt_free_internal_config takes an all-zero map as the sign
  // that there is nothing to release.
  EXPECT_EQ(std::memcmp(&Settings().internal_config, &zero, sizeof zero), 0);
  EXPECT_EQ(zelt_get_config_key("k"), nullptr);
  // A second release finds the zeroed map and returns without deinitialising it again.
  zelt_free_internal_config();
}

// ---- environment ----------------------------------------------------------------------------

TEST_F(SettingsTest, GetenvAcceptsOnlyPlainValues) {
  const char *kName = "ZELT_SETTINGS_TEST_VAR";
  // A slash or a space rejects the value, an empty value counts as unset and an empty default
  // counts as none. The byte \xE9 is not a letter in the "C" locale.
  const struct {
    const char *value;  // NULL: unset
    const char *default_value;
    const char *expected;
  } cases[] = {
      {"abc-1_X", "dflt", "abc-1_X"}, {"a/b", "dflt", "dflt"}, {"a b", "dflt", "dflt"},
      {"", "dflt", "dflt"},           {nullptr, "dflt", "dflt"}, {"a/b", "", nullptr},
      {"a/b", nullptr, nullptr},      {"\xE9", "dflt", "dflt"},
  };
  for (const auto &c : cases) {
    if (c.value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, c.value, 1);
    }
    char *got = zelt_getenv(kName, c.default_value);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << (c.value ? c.value : "(unset)");
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected) << (c.value ? c.value : "(unset)");
      // Compares addresses: the caller frees the result, so handing back the default itself would
      // be an error.
      EXPECT_NE(got, c.default_value);  // a copy
    }
    std::free(got);
  }
  unsetenv(kName);
  // Without a variable name the result is null even when a default is given.
  EXPECT_EQ(zelt_getenv(nullptr, "dflt"), nullptr);
  EXPECT_EQ(zelt_getenv("", "dflt"), nullptr);
}

}  // namespace
}  // namespace zelt
