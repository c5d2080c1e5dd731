#include "core/codec/md5.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::run_python_oracle;

const std::string kOracle = QUORV_SOURCE_DIR "/tests/core/codec/codec_oracle.py";

// Digest of `data` fed to md5_append in slices of the given sizes, cycling.
std::string digest_in_slices(const std::string& data, const std::vector<int>& slices) {
  md5_state_s state;
  md5_init_(&state);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  for (size_t i = 0; left > 0; ++i) {
    int n = slices[i % slices.size()];
    if (n > 0 && static_cast<size_t>(n) > left) n = static_cast<int>(left);
    md5_append(&state, p, n);  // lengths of 0 or below must be ignored
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  unsigned char digest[16];
  md5_finish_(&state, digest);
  return quorv::test::to_hex(std::string(reinterpret_cast<char*>(digest), 16));
}

TEST(Md5, Rfc1321TestSuite) {
  struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5_encode2(c.text), c.digest) << c.text;
    std::unique_ptr<char[]> owned(md5_encode(c.text));
    EXPECT_STREQ(owned.get(), c.digest) << c.text;
  }
}

// Every length around the 56- and 64-byte block edges, and random texts, against
// Python's hashlib; the incremental form is fed in odd slices that straddle blocks.
TEST(Md5, MatchesHashlibAcrossBlockEdges) {
  std::mt19937 rng(1321);
  std::vector<std::string> inputs;
  for (int len = 0; len <= 200; ++len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += static_cast<char>(1 + rng() % 255);  // no NUL: md5_encode2 stops there
    inputs.push_back(s);
  }
  auto expected = run_python_oracle(kOracle, "md5", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_TRUE(expected[i]);
    EXPECT_EQ(md5_encode2(inputs[i].c_str()), *expected[i]) << "length " << i;
    EXPECT_EQ(digest_in_slices(inputs[i], {7, 0, 64, -3, 1, 63}), *expected[i]) << "length " << i;
  }
}

TEST(Md5, StreamedFileMatchesMd5sum) {
  if (!quorv::test::have_program("md5sum")) GTEST_SKIP() << "md5sum not installed";
  std::mt19937 rng(7);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  quorv::test::TempDir dir;
  ASSERT_TRUE(quorv::test::write_file(dir.file("blob"), data));
  quorv::test::ChildProcess md5sum({"md5sum", dir.file("blob")});
  std::string line = md5sum.read_line();
  ASSERT_GE(line.size(), 32u);
  EXPECT_EQ(digest_in_slices(data, {4093, 1, 65536, 55}), line.substr(0, 32));
}

// Where every program the tests run is installed (CI sets
// QUORV_REQUIRE_PROGRAMS=1), a missing md5sum fails the test above instead of
// skipping it; elsewhere it skips. This program runs that test again with
// PATH naming an empty folder.
TEST(Md5, AMissingMd5sumFailsItsTestWhereProgramsAreRequired) {
  quorv::test::TempDir empty;
  struct Run {
    int status;
    std::string out;
  };
  // GoogleTest's skip marker, which this test must not print as it is: ctest
  // would count this test as skipped.
  const std::string skipped = "[  SKIPPED ]";
  auto shown = [&](std::string out) {
    for (size_t at = out.find(skipped); at != std::string::npos; at = out.find(skipped, at)) {
      out.replace(at, skipped.size(), "[ (skipped) ]");
    }
    return out;
  };
  auto run_without_md5sum = [&](const std::string& required) {
    quorv::test::ChildProcess child({"env", "PATH=" + empty.path(), "QUORV_REQUIRE_PROGRAMS=" + required,
                                     "/proc/" + std::to_string(::getpid()) + "/exe",
                                     "--gtest_filter=Md5.StreamedFileMatchesMd5sum"});
    Run run;
    run.out = child.read_all();
    run.status = child.wait();
    return run;
  };
  const Run required = run_without_md5sum("1");
  EXPECT_TRUE(WIFEXITED(required.status) && WEXITSTATUS(required.status) == 1)
      << required.status << shown(required.out);
  EXPECT_NE(required.out.find("md5sum is not installed"), std::string::npos) << shown(required.out);
  EXPECT_EQ(required.out.find(skipped), std::string::npos) << shown(required.out);

  const Run optional = run_without_md5sum("0");
  EXPECT_TRUE(WIFEXITED(optional.status) && WEXITSTATUS(optional.status) == 0)
      << optional.status << shown(optional.out);
  EXPECT_NE(optional.out.find(skipped + " Md5.StreamedFileMatchesMd5sum"), std::string::npos)
      << shown(optional.out);
}

}  // namespace
