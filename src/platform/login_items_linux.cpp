// XDG autostart entries as the user's login items.
#include "platform/login_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorv::platform::login_items {
namespace {

// A relative XDG_CONFIG_HOME or HOME fails this test, so AutostartDir falls back to HOME or
// returns empty.
bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Well-formed UTF-8 without control characters (an Exec line is one line).
bool IsSafeText(const std::string& text) {
  // Walks one encoded character per step: the lead byte fixes how many continuation bytes follow
  // (0 to 3). Leads 0xC0, 0xC1 and anything above 0xF4 fail every branch and are refused.
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    int extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, which must still be inside the text.
    if (i + static_cast<size_t>(extra) >= text.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // Overlong three-byte forms, surrogates and code points above U+10FFFF.
    if (extra == 2) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    } else if (extra == 3) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

std::string Resolve(const std::string& path) {
  char resolved[PATH_MAX];
  // Follows every symbolic link. A path that does not exist or cannot be resolved yields empty,
  // which Matching never counts as the target.
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

struct Entry {
  std::string exec;
  bool hidden = false;
};

// The keys of the "[Desktop Entry]" group that matter here.
bool ReadEntry(const std::string& file, Entry& entry) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    // Files saved with CRLF endings still compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t start = eq + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    const std::string value = line.substr(start);
    // A later Exec or Hidden in the group overwrites an earlier one. Keys are matched after
    // trailing spaces are trimmed.
    if (key == "Exec") entry.exec = value;
    // Only the exact value true hides the entry.
    if (key == "Hidden") entry.hidden = value == "true";
  }
  return true;
}

// Entry files of the folder that count for `program`.
std::vector<std::string> Matching(const std::string& program) {
  std::vector<std::string> found;
  const std::string dir = AutostartDir();
  const std::string target = Resolve(program);
  if (dir.empty() || target.empty()) return found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Needs at least one character before .desktop, so a file named just .desktop is skipped.
    if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
    const std::string file = dir + "/" + name;
    Entry entry;
    // Unreadable and hidden entries never count, so Remove leaves hidden ones in place.
    if (!ReadEntry(file, entry) || entry.hidden) continue;
    // Both sides go through realpath, so an Exec naming a link to the program counts.
    if (Resolve(ExecProgram(entry.exec)) == target) found.push_back(file);
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string AutostartDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (IsAbsolute(config)) return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return std::string(home) + "/.config/autostart";
  return "";
}

std::string ExecValue(const std::string& program) {
  if (program.empty() || !IsSafeText(program)) return "";
  // Exec quoting: inside double quotes, " ` $ and \ take a backslash.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the rules of a string value: backslashes doubled; and "%" starts a
  // field code in Exec, so a literal one is "%%".
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

std::string ExecProgram(const std::string& exec_value) {
  // String escapes first.
  std::string text;
  // Unknown escapes keep their backslash, so the quoting escapes written by ExecValue survive to
  // the argument walk below.
  for (size_t i = 0; i < exec_value.size(); ++i) {
    const char c = exec_value[i];
    if (c == '\\' && i + 1 < exec_value.size()) {
      const char n = exec_value[++i];
      switch (n) {
        case 's':
          text += ' ';
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        case 'r':
          text += '\r';
          break;
        case '\\':
          text += '\\';
          break;
        default:
          text += '\\';
          text += n;
          break;
      }
    } else {
      text += c;
    }
  }
  // Then the first argument, quoted or not, with "%%" as "%".
  std::string program;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '"') {
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // Inside quotes a backslash makes the next character literal, as with \$ or \". An unclosed
      // quote takes the rest of the text.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      program += text[i];
    }
  } else {
    // An unquoted program ends at the first space.
    for (; i < text.size() && text[i] != ' '; ++i) program += text[i];
  }
  std::string out;
  for (size_t k = 0; k < program.size(); ++k) {
    out += program[k];
    // Each %% collapses to one %, so /x%%y reads as /x%y; a lone % is kept.
    if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
  }
  return out;
}

bool Add(const std::string& program, const std::string& name) {
  const std::string exec = ExecValue(program);
  const std::string dir = AutostartDir();
  // A name with a slash would put the file outside the folder.
  if (exec.empty() || dir.empty() || name.empty() || name.find('/') != std::string::npos) return false;
  // Each missing folder on the way, as the user's own.
  std::string partial;
  std::stringstream parts(dir);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    // An entry already present at any level is accepted, and new folders are made private to the
    // user.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
  const std::string file = dir + "/" + name + ".desktop";
  // The process id keeps two processes writing the same name from sharing a temporary file.
  const std::string temp = file + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An error or a zero-byte write removes the temporary file and fails, so the loop cannot spin.
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The fsync before rename keeps the final name from pointing at partly written content. The
  // rename replaces any earlier file of that name in one step.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool Remove(const std::string& program) {
  bool all = true;
  for (const std::string& file : Matching(program)) {
    // Every match is tried even after one fails; with no match at all the result is true.
    if (::unlink(file.c_str()) != 0) all = false;
  }
  return all;
}

bool Contains(const std::string& program) { return !Matching(program).empty(); }

}  // namespace quorv::platform::login_items
