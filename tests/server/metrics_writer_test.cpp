// The metrics file: replaced whole (a reader never sees a partial page, even
// while pages of different sizes replace each other), a failed write leaves
// the old page and no temporary file, the writer thread writes at start and
// once more when stopped, and the path comes from the environment.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "server/metrics_writer.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"

namespace vantor {
namespace {

using test::Exists;
using test::LogCapture;
using test::ReadFile;

class MetricsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-metrics-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/vantor.prom";
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((path_ + ".tmp").c_str());
    rmdir(dir_.c_str());
  }
  // Polls until pred holds; false after about 10 s.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(MetricsWriterTest, WriteReplacesTheFileWholeAndReadable) {
  ASSERT_EQ(0, MetricsWriter::WriteAtomically(path_, "first\n"));
  EXPECT_EQ("first\n", ReadFile(path_));
  ASSERT_EQ(0, MetricsWriter::WriteAtomically(path_, "second, longer\n"));
  EXPECT_EQ("second, longer\n", ReadFile(path_));
  ASSERT_EQ(0, MetricsWriter::WriteAtomically(path_, "3\n"));
  EXPECT_EQ("3\n", ReadFile(path_));
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u) << "the exporter may run as another user";
}

TEST_F(MetricsWriterTest, FailedWriteKeepsTheOldPageAndLeavesNoTemporaryFile) {
  ASSERT_EQ(0, MetricsWriter::WriteAtomically(path_, "old\n"));
  // The rename cannot replace a directory: everything before it succeeded.
  const std::string dir_target = dir_ + "/taken.prom";
  ASSERT_EQ(0, mkdir(dir_target.c_str(), 0755));
  errno = 0;
  EXPECT_EQ(-1, MetricsWriter::WriteAtomically(dir_target, "new\n"));
  EXPECT_NE(0, errno);
  EXPECT_FALSE(Exists(dir_target + ".tmp"));
  rmdir(dir_target.c_str());
  // A directory that does not exist.
  EXPECT_EQ(-1, MetricsWriter::WriteAtomically(dir_ + "/missing/vantor.prom", "new\n"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("old\n", ReadFile(path_));
}

TEST_F(MetricsWriterTest, ReaderNeverSeesAPartialPage) {
  // Pages of very different sizes: a torn or truncated read would show as
  // neither of them.
  const std::string small = std::string(100, 's') + "\n";
  const std::string large = std::string(256 * 1024, 'L') + "\n";
  ASSERT_EQ(0, MetricsWriter::WriteAtomically(path_, small));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      if (MetricsWriter::WriteAtomically(path_, i % 2 == 0 ? large : small) != 0) break;
    }
    done = true;
  });
  int reads = 0, bad = 0;
  while ((!done || reads == 0) && reads < 100000) {
    const std::string got = ReadFile(path_);
    if (got != small && got != large) ++bad;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(0, bad) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

TEST_F(MetricsWriterTest, WritesAtStartAndALastPageWhenStopped) {
  std::atomic<int> renders{0};
  // A period far beyond the test: only Start and Stop cause pages.
  MetricsWriter writer(path_, [&] { return "page " + std::to_string(++renders) + "\n"; }, 3600 * 1000);
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }));
  EXPECT_EQ("page 1\n", ReadFile(path_));
  writer.Stop();
  EXPECT_EQ(2u, writer.Written());
  EXPECT_EQ("page 2\n", ReadFile(path_));
  writer.Stop();  // a second stop writes nothing more
  EXPECT_EQ(2, renders.load());
}

TEST_F(MetricsWriterTest, RewritesEveryPeriod) {
  std::atomic<int> renders{0};
  MetricsWriter writer(path_, [&] { return "page " + std::to_string(++renders) + "\n"; }, 20);
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(Eventually([&] { return writer.Written() >= 4; }));
  writer.Stop();
  EXPECT_EQ("page " + std::to_string(renders.load()) + "\n", ReadFile(path_));
}

TEST_F(MetricsWriterTest, AFailingFileIsReportedOnceAndItsRecoveryOnce) {
  LogCapture capture;
  const std::string sub = dir_ + "/later";
  MetricsWriter writer(sub + "/vantor.prom", [] { return std::string("x 1\n"); }, 10);
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(Eventually([&] { return capture.Count("write metrics file(" + sub + "/vantor.prom) failed !!!") > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several more failed periods
  EXPECT_EQ(1, capture.Count("write metrics file(" + sub + "/vantor.prom) failed !!! errno: 2"));
  EXPECT_EQ(0u, writer.Written());
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  ASSERT_TRUE(Eventually([&] { return writer.Written() >= 2; }));
  writer.Stop();
  EXPECT_EQ(1, capture.Count("write metrics file(" + sub + "/vantor.prom) ok again"));
  EXPECT_EQ("x 1\n", ReadFile(sub + "/vantor.prom"));
  unlink((sub + "/vantor.prom").c_str());
  rmdir(sub.c_str());
}

TEST_F(MetricsWriterTest, PathFromTheEnvironmentOrBesideTheStateFile) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* path;
  } cases[] = {
      {nullptr, "./vantor.prom"},
      {"", "./vantor.prom"},
      {"/var/lib/node_exporter/textfile/vantor.prom", "/var/lib/node_exporter/textfile/vantor.prom"},
  };
  for (const Case& c : cases) {
    if (c.env == nullptr) {
      unsetenv(MetricsWriter::kPathVariable);
    } else {
      setenv(MetricsWriter::kPathVariable, c.env, 1);
    }
    EXPECT_EQ(c.path, MetricsWriter::PathFromEnvironment()) << (c.env ? c.env : "(unset)");
  }
  unsetenv(MetricsWriter::kPathVariable);
}

}  // namespace
}  // namespace vantor
