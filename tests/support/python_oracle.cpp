/*
 * Feeds inputs to a Python reference script through a temporary file, one hex-encoded input per
 * line. It reads the answers back line by line, as bytes or as nullopt. Reading stops at the first
 * line that is neither "ERR" nor "="-prefixed, so the result can be shorter than inputs.
 */
#include "support/python_oracle.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorv::test {

std::vector<std::optional<std::string>> run_python_oracle(const std::string& script, const std::string& op,
                                                          const std::vector<std::string>& inputs) {
  TempDir dir;
  std::string table;
  for (const auto& in : inputs) table += to_hex(in) + "\n";
  std::string path = dir.file("inputs.txt");
  std::vector<std::optional<std::string>> out;
  // If the table cannot be written, the result is empty, the same as a script that answers
  // nothing.
  if (!write_file(path, table)) return out;
  ChildProcess child({QUORV_PYTHON, script, op, path});
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Each answer may take up to 20 s before the loop gives up.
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
