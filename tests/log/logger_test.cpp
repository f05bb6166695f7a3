/*
 * Tests the logger through its static interface. Each fixture test gets a fresh directory from
 * mkdtemp as the log path, with the logger reset, the callback cleared and the level set to zero
 * before and after, so no test sees another's file or hook. Tests log through the VLOG macros and
 * read back the file named by GetLogFileName, checking the line layout, level filtering, the
 * 4095-character cut, the wrap past MAX_LOG_SIZE, callback delivery and the function checker's
 * entry and exit lines. The formatter helpers are checked without the fixture.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "testutil/files.h"

using vantor::log::FunctionChecker;
using vantor::log::Logger;

using vantor::test::ReadFile;

namespace {

// Messages handed to the log callback, as (level, text) pairs; cleared in SetUp so each test
// starts empty.
std::vector<std::pair<int, std::string>> g_seen;
void Capture(int level, const char* message) { g_seen.emplace_back(level, message); }

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vantor-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Logger::ResetForTest();
    Logger::SetLogFunc(nullptr);
    Logger::SetLogLevel(0);
    Logger::SetLogPath(dir_);
    g_seen.clear();
  }
  void TearDown() override {
    Logger::ResetForTest();
    Logger::SetLogFunc(nullptr);
    Logger::SetLogLevel(0);
    // Removes the directory with every log file written into it; a nonzero shell status fails the
    // test.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
};

}  // namespace

TEST_F(LoggerTest, FileNameAndLineFormat) {
  ASSERT_TRUE(Logger::Init("vantor-test"));
  std::string name = Logger::GetLogFileName();
  // The name is the process name given to Init, then an eight-digit date and a six-digit time,
  // directly under the log path.
  EXPECT_TRUE(std::regex_match(name, std::regex(dir_ + "/vantor-test_\\d{8}-\\d{6}\\.log"))) << name;
  VLOG_INFO("hello %d", 42);
  VLOG_ERROR("bad");
  std::string text = ReadFile(name);
  // header, process, level, source path below src/ without extension (this
  // file is not under src/, so its base name), line, function, message
  std::regex info(
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{6} \\[0x[0-9a-f]+\\]\\[0x[0-9a-f]+\\]"
      "\\[vantor-test\\]\\[INFO\\]\\[logger_test:\\d+\\]\\[TestBody\\] hello 42\n");
  // regex_search rather than regex_match, because the file also holds the ERROR line.
  EXPECT_TRUE(std::regex_search(text, info)) << text;
  EXPECT_NE(text.find("[vantor-test][ERROR][logger_test:"), std::string::npos);
}

TEST_F(LoggerTest, SourcePathIsBelowSrcWithoutExtension) {
  char buf[64];
  // Keeps the part after the src directory, without extension; a relative path starting with src/
  // works the same, while mysrc is not a src directory, so only the base name c is left.
  EXPECT_STREQ(vantor::log::SourcePath("/home/x/vantor/src/core/upload_service.cpp", buf, sizeof(buf)),
               "core/upload_service");
  EXPECT_STREQ(vantor::log::SourcePath("src/server/vantor_server.cpp", buf, sizeof(buf)), "server/vantor_server");
  EXPECT_STREQ(vantor::log::SourcePath("/a/mysrc/b/c.cpp", buf, sizeof(buf)), "c");
}

TEST_F(LoggerTest, LevelFilterDropsLowerLevels) {
  ASSERT_TRUE(Logger::Init("vantor-test"));
  // Level 2 is the WARN level (see the callback test), so debug and info lines are dropped and
  // warnings and errors are kept.
  Logger::SetLogLevel(2);
  VLOG_DEBUG("dbg-line");
  VLOG_INFO("info-line");
  VLOG_WARN("warn-line");
  VLOG_ERROR("error-line");
  std::string text = ReadFile(Logger::GetLogFileName());
  EXPECT_EQ(text.find("dbg-line"), std::string::npos);
  EXPECT_EQ(text.find("info-line"), std::string::npos);
  EXPECT_NE(text.find("[WARN]"), std::string::npos);
  EXPECT_NE(text.find("error-line"), std::string::npos);
}

TEST_F(LoggerTest, LongMessageIsCutTo4095) {
  ASSERT_TRUE(Logger::Init("vantor-test"));
  // 5000 characters is past the cut, so the line must end after exactly 4095 of them.
  std::string big(5000, 'q');
  VLOG_INFO("%s", big.c_str());
  std::string text = ReadFile(Logger::GetLogFileName());
  // The header holds no q, so the first q starts the message and end - start counts its characters
  // up to the newline.
  size_t start = text.find('q');
  size_t end = text.find('\n', start);
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(end - start, 4095u);
}

TEST_F(LoggerTest, WrapsToOffsetZeroAfterTenMiB) {
  ASSERT_TRUE(Logger::Init("vantor-test"));
  std::string chunk(4000, 'w');
  size_t written = 0;
  // Every line also goes to standard output: keep 10 MiB of it off the test log.
  fflush(stdout);
  // Keeps a copy of stdout to restore after the flood; stdout was flushed just before, so earlier
  // output is not lost to /dev/null.
  int saved = dup(STDOUT_FILENO);
  FILE* devnull = fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  dup2(fileno(devnull), STDOUT_FILENO);
  // All lines have the same length; the wrap comes after the line that
  // takes the file past the limit.
  VLOG_INFO("%s", chunk.c_str());
  fflush(stdout);
  struct stat st;
  ASSERT_EQ(stat(Logger::GetLogFileName().c_str(), &st), 0);
  // Right after Init the file holds only this one line, so its size is the length of every later
  // line: 4000 characters plus the header.
  size_t line_len = static_cast<size_t>(st.st_size);
  // written counts bytes already in the file, so the loop stops right after the line that takes
  // the total past MAX_LOG_SIZE; the marker is then the first line after the wrap.
  for (written = line_len; written <= Logger::MAX_LOG_SIZE; written += line_len) {
    VLOG_INFO("%s", chunk.c_str());
  }
  VLOG_INFO("after-wrap-marker");
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(devnull);
  std::string text = ReadFile(Logger::GetLogFileName());
  size_t pos = text.find("after-wrap-marker");
  ASSERT_NE(pos, std::string::npos);
  // Within the first 300 bytes means the marker starts the file again.
  EXPECT_LT(pos, 300u);  // on the first line again
  // The wrap overwrites from offset zero without truncating, so the old tail stays and the size
  // remains above the limit.
  EXPECT_GT(text.size(), Logger::MAX_LOG_SIZE);  // not truncated
}

TEST_F(LoggerTest, CallbackGetsFilteredMessagesWithoutHeader) {
  Logger::SetLogFunc(Capture);
  // At level 1 the debug line is dropped; the warning reaches the callback with level 2, already
  // formatted, without the header.
  Logger::SetLogLevel(1);
  VLOG_DEBUG("dropped");
  VLOG_WARN("kept %s", "x");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].first, 2);
  EXPECT_EQ(g_seen[0].second, "kept x");
}

TEST_F(LoggerTest, NothingWithoutFileOrCallback) {
  // Init fails for a directory that does not exist, and with no callback set either, a log call
  // returns 0.
  Logger::SetLogPath(dir_ + "/missing");
  EXPECT_FALSE(Logger::Init("vantor-test"));
  EXPECT_EQ(VLOG_INFO("nowhere"), 0);
}

TEST_F(LoggerTest, FunctionCheckerLogsEntryAndExit) {
  ASSERT_TRUE(Logger::Init("vantor-test"));
  { VANTOR_FUNCTION_CHECKER(); }
  std::string text = ReadFile(Logger::GetLogFileName());
  std::smatch m;
  // The entry and exit lines carry the same bracketed id; capturing it ties the exit line to this
  // call.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("func \\[(\\d+)\\] call")));
  std::string id = m[1];
  // The elapsed time is whatever the machine took: only its form is checked.
  EXPECT_TRUE(std::regex_search(text, std::regex("func \\[" + id + "\\] exit, elapse \\d+ ms\n"))) << text;
}

TEST(LoggerFormatTest, Formatters) {
  // Values below 1024 print as plain integers; from 1024 on they switch units with two decimals,
  // e.g. 1536 MiB is 1.50 GB.
  EXPECT_EQ(Logger::FormatBytes(0), "0");
  EXPECT_EQ(Logger::FormatBytes(1023), "1023");
  EXPECT_EQ(Logger::FormatBytes(1024), "1.00 KB");
  EXPECT_EQ(Logger::FormatBytes(1048576), "1.00 MB");
  EXPECT_EQ(Logger::FormatBytes(1536ULL * 1048576), "1.50 GB");
  EXPECT_EQ(Logger::FormatBytes(1099511627776ULL), "1.00 TB");
  // 1024 bytes over 1000 gives 1.00 KB/S; a zero duration gives 0.00 instead of dividing.
  EXPECT_EQ(Logger::FormatSpeed(1024, 1000), "1.00 KB/S");
  EXPECT_EQ(Logger::FormatSpeed(123456, 0), "0.00 KB/S");
  // The address is a host-order value printed most significant byte first: 0x7F000001 is
  // 127.0.0.1.
  EXPECT_EQ(Logger::IP2Str(0x7F000001UL), "127.0.0.1");
  EXPECT_EQ(Logger::IP2Str(0xC0A80101UL), "192.168.1.1");
  // The time of day depends on the local zone, so only the form and the trailing space are
  // checked.
  EXPECT_TRUE(std::regex_match(Logger::FormatTime(0), std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ")));
}
