#include "frontend/shared_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(ParentDirectory, IsThePathUpToItsLastSlash) {
  struct Case {
    const char* path;
    const char* directory;
  };
  const Case cases[] = {
      {"x.mbx", "."},         {"./x.mbx", "."},        {"../x.mbx", ".."},         {"a/x.mbx", "a"},
      {"a//x.mbx", "a"},      {"/x.mbx", "/"},         {"//x.mbx", "/"},           {"/a/x.mbx", "/a"},
      {"/a/b/x.mbx", "/a/b"}, {"/a/b//x.mbx", "/a/b"}, {"a/b/../x.mbx", "a/b/.."},
  };
  for (const Case& c : cases) {
    char directory[PATH_MAX];
    EXPECT_TRUE(parent_directory(c.path, directory, sizeof directory)) << c.path;
    EXPECT_STREQ(directory, c.directory) << c.path;
  }
}

TEST(ParentDirectory, ThatDoesNotFitIsEmpty) {
  char directory[4] = "old";
  EXPECT_FALSE(parent_directory("abcd/x.mbx", directory, sizeof directory));
  EXPECT_STREQ(directory, "");
  EXPECT_TRUE(parent_directory("abc/x.mbx", directory, sizeof directory));
  EXPECT_STREQ(directory, "abc");
}

// The walk through this user's own links, in a directory of its own, which
// the rule lets through: where each name ends, and whether a file is there.
class FollowName : public testing::Test {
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
  void TearDown() override {
    ASSERT_EQ(::chdir("/"), 0);
    const std::string remove = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(remove.c_str()), 0);
  }
  static void link(const std::string& target, const char* at) { ASSERT_EQ(::symlink(target.c_str(), at), 0); }

  std::string dir_;
};

TEST_F(FollowName, EndsWhereTheKernelWould) {
  link("file", "to_file");
  link("sub/new.mbx", "dangling");
  link(dir_ + "/file", "absolute");
  link("to_file", "chain");
  link("sub", "to_sub");
  link("../file", "sub/up");
  link("sub/", "to_sub_slash");
  link("loop", "loop");
  struct Case {
    std::string name;
    Reach reach;
    std::string path;
  };
  const Case cases[] = {
      {"x.mbx", Reach::nothing, "x.mbx"},
      {"file", Reach::file, "file"},
      {"./file", Reach::file, "./file"},
      {"to_file", Reach::file, "file"},
      {"chain", Reach::file, "file"},
      {"dangling", Reach::nothing, "sub/new.mbx"},
      {"absolute", Reach::file, dir_ + "/file"},
      {dir_ + "/to_file", Reach::file, dir_ + "/file"},
      {"to_sub/x.mbx", Reach::nothing, "sub/x.mbx"},
      {"to_sub/up", Reach::file, "sub/../file"},
      {"to_sub_slash/up", Reach::file, "sub/../file"},
      {"sub/../to_file", Reach::file, "sub/../file"},
      {"loop", Reach::refused, ""},
      {"missing/x.mbx", Reach::refused, ""},
      {"file/x.mbx", Reach::refused, ""},
  };
  for (const Case& c : cases) {
    char path[PATH_MAX] = {};
    EXPECT_EQ(follow_name(c.name.c_str(), path), c.reach) << c.name;
    if (c.reach != Reach::refused) {
      EXPECT_EQ(std::string(path), c.path) << c.name;
    }
  }
}

TEST_F(FollowName, EndsAtOnlyTheFileItselfNotALinkToIt) {
  link("file", "to_file");
  struct stat file {};
  struct stat other {};
  ASSERT_EQ(::stat("file", &file), 0);
  ASSERT_EQ(::stat("sub", &other), 0);
  char path[PATH_MAX] = "file";
  EXPECT_TRUE(ends_at(path, file));
  EXPECT_FALSE(ends_at(path, other));
  char link_path[PATH_MAX] = "to_file";
  EXPECT_FALSE(ends_at(link_path, file));
  char missing[PATH_MAX] = "missing";
  EXPECT_FALSE(ends_at(missing, file));
}

}  // namespace
