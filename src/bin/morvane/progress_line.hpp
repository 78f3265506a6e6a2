// The figures and the text of the progress line, apart from the clock and the
// terminal: pure functions so the unit tests can pin every rendering rule.
#pragma once

#include <locale.h>
#include <wchar.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "size_text.hpp"

namespace morvane::cli {

// Elapsed time below this counts as this, so the speed stays finite.
inline constexpr double kMinSeconds = 0.001;

// Converts to u64 by truncation toward zero, saturating at both ends; NaN is 0.
// (An out-of-range float-to-integer conversion is undefined in C++.)
inline std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
  return static_cast<std::uint64_t>(value);
}

struct ProgressFigures {
  std::uint64_t done;     // compressed bytes consumed, at most the total
  double percent;         // of the compressed input
  double ratio;           // decoded bytes per compressed byte
  std::uint64_t speed;    // decoded bytes per second, truncated
  std::uint64_t eta;      // whole seconds left
};

inline ProgressFigures progress_figures(std::uint64_t position, std::uint64_t decoded, std::uint64_t total,
                                        double elapsed_seconds) {
  ProgressFigures f{};
  f.done = position < total ? position : total;
  f.percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(f.done) / static_cast<double>(total);
  double seconds = elapsed_seconds < kMinSeconds ? kMinSeconds : elapsed_seconds;
  f.ratio = f.done == 0 ? 0.0 : static_cast<double>(decoded) / static_cast<double>(f.done);
  f.speed = saturating_u64(static_cast<double>(decoded) / seconds);
  if (f.done > 0 && position < total) {
    double left = static_cast<double>(total - f.done) * seconds / static_cast<double>(f.done);
    f.eta = saturating_u64(std::round(left < 0.0 ? 0.0 : left));  // halves away from zero
  }
  return f;
}

// "59s", "1m00s", "59m59s", "1h00m", "25h01m" (seconds are dropped from an hour on).
inline std::string eta_text(std::uint64_t s) {
  std::array<char, 48> buf{};
  if (s < 60) {
    std::snprintf(buf.data(), buf.size(), "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf.data(), buf.size(), "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf.data(), buf.size(), "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>((s / 60) % 60));
  }
  return buf.data();
}

// Returns the carriage to column 0 and erases the whole line before drawing.
inline constexpr std::string_view kEraseLine = "\r\x1b[2K";

// The width of a terminal that did not say: the line is never shortened.
inline constexpr std::size_t kAnyWidth = 0;

// The columns one code point takes on a terminal, as the C library's UTF-8
// locale has it: 2 for East Asian wide characters, 0 for combining marks, 1
// for ASCII and for what it calls unprintable. Without that locale every
// non-ASCII character counts as wide, so a line can only come out shorter.
inline std::size_t code_point_columns(char32_t c) {
  if (c < 0x80) return 1;
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return 2;
  const locale_t previous = ::uselocale(utf8);
  const int width = ::wcwidth(static_cast<wchar_t>(c));
  ::uselocale(previous);
  return width < 0 ? 1 : static_cast<std::size_t>(width);
}

// Calls `visit(begin, columns)` for each code point of the UTF-8 `text`, with
// its first byte's offset; a byte that begins no code point counts alone.
template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > text.size() - i) length = text.size() - i;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    visit(i, code_point_columns(c));
    i += length;
  }
}

inline std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for_each_code_point(text, [&](std::size_t, std::size_t width) { columns += width; });
  return columns;
}

// The longest end of `text` that takes at most `columns` columns.
inline std::string_view text_end(std::string_view text, std::size_t columns) {
  std::vector<std::pair<std::size_t, std::size_t>> points;  // (offset, columns)
  for_each_code_point(text, [&](std::size_t offset, std::size_t width) { points.emplace_back(offset, width); });
  std::size_t begin = text.size();
  for (auto point = points.rbegin(); point != points.rend() && point->second <= columns; ++point) {
    columns -= point->second;
    begin = point->first;
  }
  return text.substr(begin);
}

// "\r\x1b[2K{name}: {percent:5.1}%  {done} → {decoded}  {speed}/s  {ratio:.1}×  ETA {eta}",
// exactly so whenever it fits in `columns`. A narrower terminal first loses
// the beginning of the name ("…" marks it), then the whole name, then the
// figures that tell least (ratio, speed, time left, sizes); the percentage
// goes last, so the line never wraps, which would leave a copy on screen at
// every redraw.
inline std::string progress_line(std::string_view name, std::uint64_t decoded, const ProgressFigures& f,
                                 std::size_t columns = kAnyWidth) {
  const std::array<std::string, 5> figures = {
      fixed_point(f.percent, 1, 5) + "%", size_text(f.done) + " \u2192 " + size_text(decoded),
      size_text(f.speed) + "/s", fixed_point(f.ratio, 1) + "\u00d7", "ETA " + eta_text(f.eta)};
  std::array<bool, 5> shown = {true, true, true, true, true};
  auto joined = [&] {
    std::string text;
    for (std::size_t i = 0; i < figures.size(); ++i) {
      if (!shown[i]) continue;
      if (!text.empty()) text += "  ";
      text += figures[i];
    }
    return text;
  };
  constexpr std::string_view kNameEnd = ": ";
  constexpr std::string_view kEllipsis = "\u2026";
  std::string line(kEraseLine);
  std::string tail = joined();
  const std::size_t tail_columns = text_columns(tail);
  if (columns == kAnyWidth || text_columns(name) + kNameEnd.size() + tail_columns <= columns) {
    return line.append(name).append(kNameEnd).append(tail);
  }
  if (tail_columns + kNameEnd.size() + 1 < columns) {
    std::string_view end = text_end(name, columns - tail_columns - kNameEnd.size() - 1);
    if (!end.empty()) return line.append(kEllipsis).append(end).append(kNameEnd).append(tail);
  }
  for (std::size_t dropped : {3, 2, 4, 1, 0}) {
    if (text_columns(tail) <= columns) return line + tail;
    shown[dropped] = false;
    tail = joined();
  }
  return line;
}

}  // namespace morvane::cli
