/*
 * Exercises GetFileSize, GetDirFiles and GetFileName against real files built in a fresh temporary
 * directory for each test. The fixture creates that directory in SetUp and deletes the whole tree
 * in TearDown. Between those, its helpers write files of a chosen size and make subdirectories
 * beneath it, and each test lays out the tree it needs before calling the function under test.
 */
#include "utility/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantor {
namespace utility {
namespace {

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor_file_utils_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    // The guard skips deletion when mkdtemp failed and root_ was never set; the path is
    // single-quoted for the shell.
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  void WriteFile(const std::string& rel, size_t size) {
    FILE* f = std::fopen((root_ + "/" + rel).c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::string data(size, 'x');
    ASSERT_EQ(size, std::fwrite(data.data(), 1, size, f));
    std::fclose(f);
  }
  void MakeDir(const std::string& rel) { ASSERT_EQ(0, mkdir((root_ + "/" + rel).c_str(), 0755)); }

  std::string root_;
};

TEST_F(FileUtilsTest, GetFileSize) {
  WriteFile("data", 1234);
  WriteFile("empty", 0);
  EXPECT_EQ(1234u, GetFileSize((root_ + "/data").c_str()));
  EXPECT_EQ(0u, GetFileSize((root_ + "/empty").c_str()));
  // A missing path, an empty string and a null pointer all give 0, the same as an empty file, so a
  // result of 0 does not tell these cases apart.
  EXPECT_EQ(0u, GetFileSize((root_ + "/missing").c_str()));
  EXPECT_EQ(0u, GetFileSize(""));
  EXPECT_EQ(0u, GetFileSize(nullptr));

  // A link is measured itself (the length of its target text), not followed.
  const std::string target = root_ + "/data";
  ASSERT_EQ(0, symlink(target.c_str(), (root_ + "/link").c_str()));
  EXPECT_EQ(target.size(), GetFileSize((root_ + "/link").c_str()));
}

TEST_F(FileUtilsTest, GetDirFilesListsRegularFiles) {
  WriteFile("a", 1);
  WriteFile("b", 1);
  MakeDir("sub");
  WriteFile("sub/c", 1);
  MakeDir("sub/deeper");
  WriteFile("sub/deeper/d", 1);
  ASSERT_EQ(0, symlink((root_ + "/a").c_str(), (root_ + "/link_to_a").c_str()));
  ASSERT_EQ(0, symlink((root_ + "/nowhere").c_str(), (root_ + "/dangling").c_str()));

  // Appends to what the caller already holds and returns the new total.
  std::vector<std::string> flat = {"kept"};
  // Without recursion only a, b and link_to_a are added, because sub is a directory and dangling
  // has no target; with the preexisting "kept" the returned total is 4.
  EXPECT_EQ(4u, GetDirFiles(root_, flat, false));
  EXPECT_EQ("kept", flat[0]);
  std::sort(flat.begin() + 1, flat.end());
  EXPECT_EQ((std::vector<std::string>{"kept", root_ + "/a", root_ + "/b", root_ + "/link_to_a"}), flat);

  std::vector<std::string> all;
  // With recursion sub/c and sub/deeper/d join the three top-level files, giving 5 in a vector
  // that starts empty.
  EXPECT_EQ(5u, GetDirFiles(root_, all, true));
  // Depth first: a subdirectory's files come as one run where it is listed.
  auto in_sub = [&](const std::string& f) { return f.rfind(root_ + "/sub/", 0) == 0; };
  auto first_sub = std::find_if(all.begin(), all.end(), in_sub);
  ASSERT_LE(2, all.end() - first_sub);
  // The entry right after the first one under sub is also under sub, so the two files from that
  // subtree are adjacent in the list.
  EXPECT_TRUE(in_sub(first_sub[1]));
  std::sort(all.begin(), all.end());
  EXPECT_EQ((std::vector<std::string>{root_ + "/a", root_ + "/b", root_ + "/link_to_a", root_ + "/sub/c",
                                      root_ + "/sub/deeper/d"}),
            all);
}

TEST_F(FileUtilsTest, GetDirFilesSurvivesALinkCycle) {
  MakeDir("sub");
  WriteFile("sub/f", 1);
  // sub/up points back at root_, so following it would loop; finding exactly one file shows that
  // this link to a directory is not entered.
  ASSERT_EQ(0, symlink("..", (root_ + "/sub/up").c_str()));
  std::vector<std::string> files;
  EXPECT_EQ(1u, GetDirFiles(root_, files, true));
  EXPECT_EQ(root_ + "/sub/f", files[0]);
}

TEST_F(FileUtilsTest, GetDirFilesOfMissingDirectory) {
  std::vector<std::string> files = {"kept"};
  EXPECT_EQ(0u, GetDirFiles(root_ + "/missing", files, true));
  EXPECT_EQ(1u, files.size());
}

TEST(FileNameTest, GetFileName) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/cache/12/abc.mp4", "abc.mp4"}, {"abc.mp4", "abc.mp4"}, {"dir/", ""}, {"/", ""}, {"", ""},
  };
  for (const Case& c : cases) {
    // Starting from "stale" checks that every call overwrites the output, including with an empty
    // name when the path ends in a slash or is empty, while still returning 0.
    std::string name = "stale";
    EXPECT_EQ(0u, GetFileName(c.path, name));
    EXPECT_EQ(c.name, name) << c.path;
  }
}

}  // namespace
}  // namespace utility
}  // namespace vantor
