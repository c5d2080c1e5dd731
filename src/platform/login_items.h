// The user's login items: programs the desktop session starts when the user
// logs in. On Linux these are XDG autostart entries, one .desktop file each,
// in "$XDG_CONFIG_HOME/autostart" ("$HOME/.config/autostart" when that
// variable is unset, empty or not absolute).
// An entry counts for a program when it is not hidden ("Hidden=true") and the
// program of its Exec line resolves (through symbolic links) to the program.
// Thread-compatible: no state; calls touch only the files.
#pragma once

#include <string>
#include <vector>

namespace quorv::platform::login_items {

// The folder that holds this user's entries; empty when neither variable
// gives an absolute path.
std::string AutostartDir();

// Writes "<AutostartDir>/<name>.desktop" starting `program` (an absolute
// path), through a temporary file and a rename. False when the path cannot
// be written safely into an Exec line (not UTF-8, or holding a control
// character) or a file step fails.
bool Add(const std::string& program, const std::string& name);

// Removes every entry that counts for `program`; true when none is left.
bool Remove(const std::string& program);

// True when an entry counts for `program`.
bool Contains(const std::string& program);

// The Exec value that starts exactly `program`, quoted and escaped as the
// Desktop Entry rules ask; empty when the path is refused.
std::string ExecValue(const std::string& program);

// The program of an Exec value: escapes undone, first argument unquoted.
std::string ExecProgram(const std::string& exec_value);

}  // namespace quorv::platform::login_items
