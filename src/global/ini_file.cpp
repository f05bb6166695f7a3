/*
 * Parses INI text line by line into one flat map keyed by section, MIDDLESTRING and key. parse
 * splits the text at newlines and feeds each line to analyzeini, which either switches the current
 * section or stores a trimmed key/value pair. open reads a whole file into memory first, and the
 * read functions look keys up and fall back to a default.
 */
#include "global/ini_file.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace vantor {
namespace global {

namespace {

void TrimBlanks(std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    s.clear();
    return;
  }
  size_t e = s.find_last_not_of(" \t");
  s = s.substr(b, e - b + 1);
}

}  // namespace

void analyzeini(const std::string& line, std::string& strsect, std::map<std::string, std::string>& pmap) {
  size_t lb = line.find('[');
  size_t rb = line.rfind(']');
  if (lb != std::string::npos && rb != std::string::npos && lb != rb + 1) {
    // "[" right after "]" is no section header; a "[" behind the "]" is
    // still taken as given: the text between them is the section name.
    if (lb < rb) {
      // Any line with a "[" before a later "]" switches the section, so "k=a[b]" makes "b" the
      // section instead of storing a value.
      strsect = line.substr(lb + 1, rb - lb - 1);
      return;
    }
  }
  // Lines before the first section header are ignored.
  if (strsect.empty()) return;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string key = line.substr(0, eq);
  TrimBlanks(key);
  if (key.empty()) return;
  size_t vstart = line.find_first_not_of(" \t", eq + 1);
  if (vstart == std::string::npos) return;
  // A marker counts only after a blank: "a=x#y" keeps "x#y", while "a=x #y" gives "x".
  static const char* const kMarkers[] = {"\t#", " #", "\t//", " //"};
  size_t vend = std::string::npos;
  for (const char* marker : kMarkers) {
    size_t pos = line.find(marker, vstart);
    if (pos != std::string::npos) {
      vend = pos;
      break;
    }
  }
  if (vend == std::string::npos) {
    // Without a marker the value ends at the first CR, so CRLF files parse the same.
    size_t cr = line.find('\r', vstart);
    vend = cr != std::string::npos ? cr : line.size();
  }
  std::string value = line.substr(vstart, vend - vstart);
  size_t last = value.find_last_not_of(" \t");
  // Reached for a line such as "a=\r", which stores nothing.
  if (last == std::string::npos) return;
  value.resize(last + 1);
  // A repeated key overwrites the earlier value.
  pmap[strsect + MIDDLESTRING + key] = value;
}

bool IniFile::open(const char* path) {
  strMap.clear();
  if (path == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(text);
}

bool IniFile::parse(const std::string& text) {
  strMap.clear();
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    analyzeini(text.substr(start, end - start), section, strMap);
    start = end + 1;
  }
  // A file holding only headers or comments gives false.
  return !strMap.empty();
}

std::string IniFile::read(const char* section, const char* key, const std::string& def) const {
  auto it = strMap.find(std::string(section) + MIDDLESTRING + key);
  return it == strMap.end() ? def : it->second;
}

std::string IniFile::read_string(const char* section, const char* key, const std::string& def) const {
  return read(section, key, def);
}

int IniFile::read_int(const char* section, const char* key, int def) const {
  std::string v = read(section, key, "");
  // atoi turns non-numeric text into 0, not into def.
  return v.empty() ? def : atoi(v.c_str());
}

long IniFile::read_long(const char* section, const char* key, long def) const {
  std::string v = read(section, key, "");
  return v.empty() ? def : static_cast<long>(atoll(v.c_str()));
}

}  // namespace global
}  // namespace vantor
