/*
 * Checks where walk_name ends for names that pass through links, directories and missing parts.
 * Each test runs inside a fresh temporary directory that the fixture makes the working directory,
 * so relative names and link targets resolve there. The walk's answer is compared with the
 * expected Reach, and the Place it fills is checked through its directory descriptor, last
 * component, open file and stat data.
 */
#include "frontend/shared_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The walk through this user's own links, in a directory of its own, which
// the rule lets through: where each name ends, and whether a file is there.
class WalkName : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quormig-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(::chdir(dir), 0);
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    std::FILE* file = std::fopen("file", "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  // Leaves the directory before deleting it, since the tests run with it, or one below it, as
  // their working directory.
  void TearDown() override {
    ASSERT_EQ(::chdir("/"), 0);
    const std::string remove = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(remove.c_str()), 0);
  }
  // A failed ASSERT here returns from this helper only; the calling test records the failure but
  // carries on.
  static void link(const std::string& target, const char* at) { ASSERT_EQ(::symlink(target.c_str(), at), 0); }

  std::string dir_;
};

TEST_F(WalkName, EndsWhereTheKernelWould) {
  link("file", "to_file");
  link("sub/new.mbx", "dangling");
  link(dir_ + "/file", "absolute");
  link("to_file", "chain");
  link("sub", "to_sub");
  // A relative target counts from the directory holding the link, so to_sub/up goes through sub
  // and back to file in the top directory.
  link("../file", "sub/up");
  link("sub/", "to_sub_slash");
  link("loop", "loop");
  struct Case {
    std::string name;
    Reach reach;
    // Where it ends: the directory that holds the last component, and that
    // component.
    std::string directory;
    std::string last;
  };
  const Case cases[] = {
      {"x.mbx", Reach::nothing, ".", "x.mbx"},
      {"file", Reach::file, ".", "file"},
      {"./file", Reach::file, ".", "file"},
      {"to_file", Reach::file, ".", "file"},
      {"chain", Reach::file, ".", "file"},
      {"dangling", Reach::nothing, "sub", "new.mbx"},
      {"absolute", Reach::file, ".", "file"},
      {dir_ + "/to_file", Reach::file, ".", "file"},
      {"to_sub/x.mbx", Reach::nothing, "sub", "x.mbx"},
      {"to_sub/up", Reach::file, ".", "file"},
      {"to_sub_slash/up", Reach::file, ".", "file"},
      {"sub/../to_file", Reach::file, ".", "file"},
      {"loop", Reach::refused, "", ""},
      {"missing/x.mbx", Reach::refused, "", ""},
      {"file/x.mbx", Reach::refused, "", ""},
      {"sub/", Reach::file, ".", "sub"},
      {"file/", Reach::refused, "", ""},
      {"to_file/", Reach::refused, "", ""},
      {"new/", Reach::refused, "", ""},
      {std::string(NAME_MAX + 1, 'n'), Reach::refused, "", ""},
  };
  for (const Case& c : cases) {
    Place place;
    EXPECT_EQ(walk_name(c.name.c_str(), true, place), c.reach) << c.name;
    // A refused name has no end to compare, so its directory and last component stay empty in the
    // table.
    if (c.reach == Reach::refused) continue;
    struct stat directory {};
    ASSERT_EQ(::stat(c.directory.c_str(), &directory), 0) << c.name;
    struct stat found {};
    ASSERT_EQ(::fstat(place.directory.get(), &found), 0) << c.name;
    // Inode numbers are compared because the walk hands back a descriptor, not a path;
    // "sub/../to_file" and "file" must both arrive at the same directory.
    EXPECT_EQ(found.st_ino, directory.st_ino) << c.name;
    EXPECT_EQ(std::string(place.name), c.last) << c.name;
    EXPECT_EQ(place.file.is_open(), c.reach == Reach::file) << c.name;
    if (c.reach == Reach::file) {
      struct stat named {};
      // Without following, this stats the entry itself, so file_stat must belong to exactly what
      // place.name names in that directory.
      ASSERT_EQ(::fstatat(place.directory.get(), place.name, &named, AT_SYMLINK_NOFOLLOW), 0) << c.name;
      EXPECT_EQ(place.file_stat.st_ino, named.st_ino) << c.name;
    }
  }
}

// With false as the second argument a final link is itself the result, whereas the table above
// expects the same name to end at "file".
TEST_F(WalkName, WithoutFollowFindsALinkAtTheEnd) {
  link("file", "to_file");
  Place place;
  ASSERT_EQ(walk_name("to_file", false, place), Reach::file);
  EXPECT_TRUE(S_ISLNK(place.file_stat.st_mode));
  EXPECT_STREQ(place.name, "to_file");
}

// Deeper than PATH_MAX: the walk builds no path, so the depth of the working
// directory does not matter.
TEST_F(WalkName, WorksBelowPathMax) {
  const std::string part(200, 'd');
  // Each level adds 201 bytes, the name and a slash. With a PATH_MAX of 4096 the loop makes 22
  // levels, 4422 bytes, entering each by its short relative name.
  for (int depth = 0; depth * (part.size() + 1) <= PATH_MAX + 200; ++depth) {
    ASSERT_EQ(::mkdir(part.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(part.c_str()), 0);
  }
  link("target.mbx", "out.mbx");
  Place place;
  ASSERT_EQ(walk_name("out.mbx", true, place), Reach::nothing);
  EXPECT_STREQ(place.name, "target.mbx");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
}

}  // namespace
