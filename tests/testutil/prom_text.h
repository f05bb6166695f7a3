// PromText: a strict reader of the Prometheus text exposition format
// (0.0.4) for the metrics tests. It accepts only what a page of this node
// may hold and says why it refuses anything else: every sample belongs to
// the family whose "# HELP" and "# TYPE" lines precede it, names and label
// names follow the Prometheus rules, counters end in "_total", label values
// use only the three escapes, no family is declared twice and no series
// appears twice. Written independently of the node's renderer, so that it
// checks it rather than repeats it. Any thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/files.h"

namespace vantor {
namespace test {

class PromText {
 public:
  struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
  };

  // "" when text is a valid page, else the first fault and its line.
  std::string Parse(const std::string& text) {
    families_.clear();
    samples_.clear();
    if (!text.empty() && text.back() != '\n') return "page does not end with a line feed";
    static const std::regex kHelp("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+)");
    static const std::regex kType("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped|summary|histogram)");
    static const std::regex kSample("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{(.*)\\})? ([^ ]+)");
    std::istringstream in(text);
    std::string line, help_of, family, type;
    std::set<std::string> series;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      const std::string at = " (line " + std::to_string(n) + ": " + line + ")";
      std::smatch m;
      if (std::regex_match(line, m, kHelp)) {
        if (families_.count(m[1])) return "family declared twice" + at;
        help_of = m[1];
        continue;
      }
      if (std::regex_match(line, m, kType)) {
        if (help_of != m[1]) return "TYPE without its HELP just before" + at;
        family = m[1];
        type = m[2];
        if (type == "counter" && (family.size() < 6 || family.compare(family.size() - 6, 6, "_total") != 0))
          return "counter without _total" + at;
        families_[family] = type;
        continue;
      }
      if (!line.empty() && line[0] == '#') return "unknown comment line" + at;
      if (!std::regex_match(line, m, kSample)) return "not a sample line" + at;
      Sample s;
      s.name = m[1];
      if (s.name != family) return "sample outside its family" + at;
      if (m[2].matched && !ParseLabels(m[3], &s.labels)) return "bad labels" + at;
      char* end = nullptr;
      const std::string v = m[4];
      s.value = strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0') return "bad value" + at;
      std::string key = s.name;
      for (const auto& l : s.labels) key += '\0' + l.first + '\0' + l.second;
      if (!series.insert(key).second) return "duplicate series" + at;
      samples_.push_back(s);
    }
    return "";
  }

  const std::map<std::string, std::string>& Families() const { return families_; }
  const std::vector<Sample>& Samples() const { return samples_; }

  // The value of the one sample of name with labels (all of them); -1 when
  // there is none.
  double Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const Sample& s : samples_) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return -1;
  }

 private:
  // name="value" pairs separated by commas; values with \\, \" and \n only.
  static bool ParseLabels(const std::string& text, std::map<std::string, std::string>* out) {
    static const std::regex kName("[a-zA-Z_][a-zA-Z0-9_]*");
    size_t i = 0;
    while (i < text.size()) {
      const size_t eq = text.find('=', i);
      if (eq == std::string::npos) return false;
      const std::string name = text.substr(i, eq - i);
      if (!std::regex_match(name, kName) || name.compare(0, 2, "__") == 0) return false;
      if (eq + 1 >= text.size() || text[eq + 1] != '"') return false;
      std::string value;
      size_t j = eq + 2;
      for (;; ++j) {
        if (j >= text.size()) return false;
        const char c = text[j];
        if (c == '"') break;
        if (c == '\n') return false;
        if (c == '\\') {
          if (j + 1 >= text.size()) return false;
          const char e = text[++j];
          if (e == '\\') value += '\\';
          else if (e == '"') value += '"';
          else if (e == 'n') value += '\n';
          else return false;
          continue;
        }
        value += c;
      }
      if (!out->emplace(name, value).second) return false;
      i = j + 1;
      if (i < text.size()) {
        if (text[i] != ',') return false;
        ++i;
      }
    }
    return true;
  }

  std::map<std::string, std::string> families_;  // name -> type
  std::vector<Sample> samples_;
};

// Reads the page at path every 200 ms until pred(*page) holds, and returns
// "". Every read must parse (a page is never seen half written): the first
// fault ends the wait and is returned, with the page. After timeout_ms the
// last page read is returned.
template <typename Pred>
std::string WaitForPage(const std::string& path, int timeout_ms, Pred pred, PromText* page) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  do {
    if (Exists(path)) {
      text = ReadFile(path);
      const std::string fault = page->Parse(text);
      if (!fault.empty()) return fault + "\n" + text;
      if (pred(*page)) return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return "timed out waiting for " + path + "; last page:\n" + text;
}

// pred for WaitForPage: every listed sample (name, labels) has its value.
struct Expect {
  std::string name;
  std::map<std::string, std::string> labels;
  double value;
};
inline auto AllOf(std::vector<Expect> expects) {
  return [expects](const PromText& page) {
    for (const Expect& e : expects) {
      if (page.Value(e.name, e.labels) != e.value) return false;
    }
    return true;
  };
}

}  // namespace test
}  // namespace vantor
