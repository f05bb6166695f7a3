// Layering of src/: every #include "folder/..." of a file in src/<f>/ names
// <f> itself or a folder that src/layers.txt allows for <f>. A new arrow from a
// lower folder up to a higher one, or a new folder left out of the table,
// fails here.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kSrc = std::string(VANTOR_SOURCE_DIR) + "/src";

typedef std::map<std::string, std::set<std::string>> Table;

// "folder: a b c" lines; '#' starts a comment.
bool ParseTable(std::istream& in, Table* table, std::string* error) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      *error = "line " + std::to_string(number) + ": no ':'";
      return false;
    }
    std::istringstream name(line.substr(0, colon));
    std::string folder;
    name >> folder;
    if (folder.empty() || table->count(folder) != 0) {
      *error = "line " + std::to_string(number) + ": empty or repeated folder";
      return false;
    }
    std::set<std::string>& allowed = (*table)[folder];
    std::istringstream rest(line.substr(colon + 1));
    std::string dep;
    while (rest >> dep) allowed.insert(dep);
  }
  return true;
}

std::vector<std::string> List(const std::string& dir, bool want_dirs) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) == want_dirs) out.push_back(name);
  }
  closedir(d);
  return out;
}

// Source files below dir, at any depth (src/base has thread/ and time/).
void SourcesBelow(const std::string& dir, std::vector<std::string>* files) {
  static const std::regex source(".*\\.(h|hpp|cc|cpp|c|proto)$");
  for (const std::string& f : List(dir, false))
    if (std::regex_match(f, source)) files->push_back(dir + "/" + f);
  for (const std::string& d : List(dir, true)) SourcesBelow(dir + "/" + d, files);
}

// Folders of src/ named by the file's quoted includes (and proto imports).
std::vector<std::pair<int, std::string>> IncludedFolders(const std::string& path) {
  static const std::regex include("^\\s*(#\\s*include|import)\\s+\"([A-Za-z0-9_]+)/[^\"]*\"");
  std::vector<std::pair<int, std::string>> out;
  std::ifstream in(path);
  std::string line;
  int number = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    ++number;
    if (std::regex_search(line, m, include)) out.emplace_back(number, m[2]);
  }
  return out;
}

// Every violation in src as "file:line: a -> b" texts.
std::vector<std::string> Violations(const std::string& src, const Table& table) {
  std::vector<std::string> bad;
  std::vector<std::string> folders = List(src, true);
  std::set<std::string> known(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    auto allowed = table.find(folder);
    if (allowed == table.end()) {
      bad.push_back(folder + ": not in the layering table");
      continue;
    }
    std::vector<std::string> files;
    SourcesBelow(src + "/" + folder, &files);
    for (const std::string& file : files) {
      for (const auto& inc : IncludedFolders(file)) {
        const std::string& to = inc.second;
        if (to == folder || known.count(to) == 0 || allowed->second.count(to) != 0) continue;
        bad.push_back(file.substr(src.size() + 1) + ":" + std::to_string(inc.first) + ": " + folder + " -> " + to);
      }
    }
  }
  return bad;
}

class LayeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(kSrc + "/layers.txt");
    ASSERT_TRUE(in.good()) << "no " << kSrc << "/layers.txt";
    std::string error;
    ASSERT_TRUE(ParseTable(in, &table_, &error)) << error;
  }
  Table table_;
};

TEST_F(LayeringTest, EveryIncludeOfSrcFollowsTheTable) {
  std::vector<std::string> bad = Violations(kSrc, table_);
  std::string all;
  for (const auto& b : bad) all += b + "\n";
  EXPECT_TRUE(bad.empty()) << all;
}

// The table itself only points down: no folder may reach one that reaches it
// back, directly or through others.
TEST_F(LayeringTest, TableHasNoCycle) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::string cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& f) {
    if (state[f] == 1) {
      cycle = f;
      return false;
    }
    if (state[f] == 2) return true;
    state[f] = 1;
    auto it = table_.find(f);
    if (it != table_.end())
      for (const std::string& d : it->second)
        if (!visit(d)) {
          cycle = f + " -> " + cycle;
          return false;
        }
    state[f] = 2;
    return true;
  };
  for (const auto& entry : table_) ASSERT_TRUE(visit(entry.first)) << "cycle: " << cycle;
}

// The checker itself: a scratch tree with one downward and one upward arrow,
// and a folder the table does not know.
TEST(LayeringChecker, FindsUpwardIncludesAndUnknownFolders) {
  char tmpl[] = "/tmp/vantor-layering-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  for (const char* d : {"/low", "/high", "/high/sub", "/stray"}) ASSERT_EQ(0, mkdir((root + d).c_str(), 0700));
  std::ofstream(root + "/low/a.h") << "#include <vector>\n#include \"low/b.h\"\n#include \"high/c.h\"\n";
  std::ofstream(root + "/high/sub/c.cpp") << "#include \"low/a.h\"\n  #  include \"high/d.h\"\n";
  std::ofstream(root + "/stray/e.h") << "\n";
  std::istringstream text("low:\nhigh: low  # comment\n");
  Table table;
  std::string error;
  ASSERT_TRUE(ParseTable(text, &table, &error)) << error;
  std::vector<std::string> bad = Violations(root, table);
  std::set<std::string> got(bad.begin(), bad.end());
  EXPECT_EQ(got, (std::set<std::string>{"low/a.h:3: low -> high", "stray: not in the layering table"}));
  int rc = std::system(("rm -rf " + root).c_str());
  (void)rc;
}

}  // namespace
