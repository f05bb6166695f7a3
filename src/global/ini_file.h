// IniFile: the minimal INI reader of the state file. open() parses a whole
// file into a map keyed by section + MIDDLESTRING + key; the read functions
// look values up. Used by one thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vantor {
namespace global {

#define MIDDLESTRING "_____***_______"

// Parses one line of an INI file into pmap; strsect is the current section.
void analyzeini(const std::string& line, std::string& strsect, std::map<std::string, std::string>& pmap);

class IniFile {
 public:
  // True when the map holds at least one entry after reading the file.
  bool open(const char* path);
  // The same over a file's whole content held in memory (lines split at
  // newline characters only).
  bool parse(const std::string& text);
  std::string read(const char* section, const char* key, const std::string& def) const;
  std::string read_string(const char* section, const char* key, const std::string& def) const;
  int read_int(const char* section, const char* key, int def) const;
  long read_long(const char* section, const char* key, long def) const;

 private:
  std::map<std::string, std::string> strMap;
};

}  // namespace global
}  // namespace vantor
