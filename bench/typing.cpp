// How long the input injector takes to type a text on an Xvfb: 2,000 letters
// and digits (the layout's own keys) and 300 distinct CJK characters (spare
// keycodes, in pieces with the rebinding pause between them), each alone and
// two at once (two injectors of the same display on threads of their own, as
// two connections of the agent). Prints the four times in milliseconds, then
// "RATIO typing_cjk_two_at_once <twice alone / together>": above 1 when two
// texts at once take less than one after the other.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bench_result.h"
#include "platform/input_injector.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::u32string Letters() {
  const std::u32string alphabet = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(7);
  std::u32string text;
  for (int i = 0; i < 2000; ++i) text.push_back(alphabet[random() % alphabet.size()]);
  return text;
}

std::u32string Cjk(char32_t first) {
  std::u32string text;
  for (char32_t c = first; c < first + 300; ++c) text.push_back(c);
  return text;
}

// Milliseconds to type `first` (and `second` at once on another injector,
// when not empty).
double TypeMs(const std::string& display, const std::u32string& first, const std::u32string& second) {
  auto type = [&](const std::u32string* text, double* ms) {
    std::unique_ptr<quorv::platform::InputInjector> injector = quorv::platform::OpenInputInjector(display);
    if (!injector) throw CouldNotMeasure("no injector on the display");
    injector->TypeText(U"x");  // the first key event switches the server's keymap
    const auto start = Clock::now();
    injector->TypeText(*text);
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  double a = 0, b = 0;
  if (second.empty()) {
    type(&first, &a);
    return a;
  }
  std::thread other([&] { type(&second, &b); });
  type(&first, &a);
  other.join();
  return std::max(a, b);
}

void Measure() {
  quorv::test::XServer x;
  if (!x.ok()) throw CouldNotMeasure("Xvfb did not start");
  const std::string& d = x.display();
  const double letters = TypeMs(d, Letters(), U"");
  const double letters_two = TypeMs(d, Letters(), Letters());
  const double cjk = TypeMs(d, Cjk(0x4E00), U"");
  const double cjk_two = TypeMs(d, Cjk(0x4E00), Cjk(0x6000));
  std::printf("2000 letters and digits: %.1f ms alone, %.1f ms two at once\n", letters, letters_two);
  std::printf("300 distinct CJK: %.1f ms alone, %.1f ms two at once\n", cjk, cjk_two);
  PrintRatio("typing_cjk_two_at_once", 2 * cjk / cjk_two);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
