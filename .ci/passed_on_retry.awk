# Reads ctest's output of a run with --repeat until-pass:N and prints, one a
# line, the tests that failed at least once and then passed: a flaky test is
# to be seen and fixed, not hidden by its second try.
# A result line: "[12/345 ]Test #7: core.Foo.Bar ....   Passed    0.1 sec"
# or with "***Failed", "***Timeout", "***Exception: ...", "Subprocess aborted".
/Test +#[0-9]+: / {
  name = ""
  for (i = 1; i < NF; i++) {
    if ($i ~ /^#[0-9]+:$/) { name = $(i + 1); break }
  }
  if (name == "") next
  if ($0 ~ /[ .]Passed +[0-9.]+ sec/) {
    passed[name] = 1
  } else if ($0 !~ /Skipped|Not Run|Disabled/) {
    failed[name] = 1
    if (!(name in order)) { order[name] = ++count; names[count] = name }
  }
}
END {
  for (i = 1; i <= count; i++) {
    if (names[i] in passed) print names[i]
  }
}
