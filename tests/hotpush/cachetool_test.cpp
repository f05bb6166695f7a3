// vantor-cachetool, run as a process: what it writes is a cache file the
// store loads and serves byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hotpush/hotpush_manager.h"
#include "store_test_util.h"
#include "utility/file_utils.h"

namespace vantor {
namespace hotpush {
namespace {

using testutil::Exists;
using testutil::Header;
using testutil::Pattern;
using testutil::WriteRaw;

// Status stays -1 when a pipe or the fork fails, or when the tool ends by a signal; out holds all
// the tool wrote to its standard output until that pipe closed.
struct Result {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

// Runs the tool with args, feeding stdin_data to its standard input.
Result RunTool(const std::vector<std::string>& args, const std::string& stdin_data = "") {
  Result r;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  // In the child, standard input and output are moved onto the pipes and all four pipe ends
  // closed, so the only write end of the output pipe is the tool's own.
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VANTOR_CACHETOOL));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VANTOR_CACHETOOL, argv.data());
    // Reached only when execv fails: the parent then sees status 127.
    _exit(127);
  }
  // The parent must drop the child's ends, or the read loop below would never see end of file on
  // out[0].
  close(in[0]);
  close(out[1]);
  size_t off = 0;
  while (off < stdin_data.size()) {
    const ssize_t n = write(in[1], stdin_data.data() + off, stdin_data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing the input pipe is what ends the tool's input when its source is "-".
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

class CacheToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    cache_ = tmp_.path() + "/cache";
  }
  testutil::TempDir tmp_;
  std::string cache_;
};

TEST_F(CacheToolTest, WritesAFileTheStoreLoadsAndServes) {
  const std::string content = Pattern(300 * 1024 + 7);
  const std::string source = tmp_.path() + "/source.mp4";
  WriteRaw(source, content);
  const std::string keyid = "/video/a b.mp4";
  const std::string path = HotpushManager::GetSavePath(cache_, keyid);

  // Arguments are cache root, keyid and source file; stdout is the save path, a tab and the
  // content size (300 * 1024 + 7 = 307207 bytes), then a newline.
  const Result r = RunTool({cache_, keyid, source});
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(path + "\t" + std::to_string(content.size()) + "\n", r.out);
  EXPECT_EQ(Header(keyid) + content, test::ReadFile(path));
  EXPECT_FALSE(Exists(path + ".tmp"));

  const Result piped = RunTool({cache_, "/stdin", "-"}, "from a pipe");
  ASSERT_EQ(0, piped.status);
  EXPECT_EQ(Header("/stdin") + "from a pipe", test::ReadFile(HotpushManager::GetSavePath(cache_, "/stdin")));

  HotpushManager mgr;
  mgr.SetCachePath(cache_);
  ASSERT_EQ(0, mgr.LoadAllFile(cache_));
  EXPECT_EQ(2u, mgr.GetTotalFiles());
  // 11 is the length of "from a pipe": the total counts both contents, not the headers.
  EXPECT_EQ(content.size() + 11, mgr.GetTotalCacheSize());
  std::vector<char> buf(64 * 1024);
  uint64_t filesize = 0;
  // The inclusive range 100000 to 100000 + 65535 asks for exactly one buffer; filesize reports the
  // whole content.
  ASSERT_EQ(static_cast<int64_t>(buf.size()),
            mgr.ReadFile(keyid, 100000, 100000 + buf.size() - 1, buf.data(), buf.size(), filesize));
  EXPECT_EQ(content.size(), filesize);
  EXPECT_EQ(content.substr(100000, buf.size()), std::string(buf.data(), buf.size()));
}

TEST_F(CacheToolTest, FailuresLeaveNothingBehind) {
  const std::string source = tmp_.path() + "/source";
  WriteRaw(source, "abc");
  const std::string not_a_dir = tmp_.path() + "/plain_file";
  WriteRaw(not_a_dir, "x");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  // Failures at run time exit 1, bad arguments exit 2.
  const Case cases[] = {
      {"missing source", {cache_, "/k", tmp_.path() + "/missing"}, 1},
      {"root is a file", {not_a_dir, "/k", source}, 1},
      {"empty keyid", {cache_, "", source}, 2},
      {"missing argument", {cache_, "/k"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, RunTool(c.args).status);
    std::vector<std::string> files;
    // Listed recursively, so nothing may be left anywhere under the cache root.
    utility::GetDirFiles(cache_, files, true);
    EXPECT_TRUE(files.empty());
  }
  EXPECT_EQ("x", test::ReadFile(not_a_dir));
}

}  // namespace
}  // namespace hotpush
}  // namespace vantor
