#include "support/python_oracle.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorv::test {

std::string to_hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> run_python_oracle(const std::string& script, const std::string& op,
                                                          const std::vector<std::string>& inputs) {
  TempDir dir;
  std::string table;
  for (const auto& in : inputs) table += to_hex(in) + "\n";
  std::string path = dir.file("inputs.txt");
  std::vector<std::optional<std::string>> out;
  if (!write_file(path, table)) return out;
  ChildProcess child({QUORV_PYTHON, script, op, path});
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string line = child.read_line(20000);
    if (line == "ERR") {
      out.emplace_back(std::nullopt);
    } else if (!line.empty() && line[0] == '=') {
      out.emplace_back(from_hex(line.substr(1)));
    } else {
      break;  // time-out, or the script failed
    }
  }
  return out;
}

}  // namespace quorv::test
