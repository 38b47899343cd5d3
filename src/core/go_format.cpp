/*
 * Renders values as text in Go's printf notation. SprintfArgs walks the format once, parses each
 * conversion into a Spec and takes the arguments in order; render turns one value into text or
 * reports that the verb does not fit, and the text is then padded or replaced by an error form. A
 * bad format thus shows up in the output and is not reported as a failure. The quoting, list, map
 * and duration functions serve render and can also be called on their own.
 */
#include "core/go_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace mivra::core {
namespace {

// One parsed conversion: "%-08.3d" gives minus, zero, width 8, precision 3, verb 'd'.
struct Spec {
  bool minus = false;
  bool zero = false;
  int width = -1;
  // -1 means the format gave none, which differs from 0: "%.0f" prints no fraction, while "%f"
  // prints six digits.
  int precision = -1;
  // The default lets plain() pass an empty Spec and get the %v form, which render has for every
  // type in FormatArg::Value.
  char verb = 'v';
};

// Decodes one UTF-8 rune at `pos`; returns the rune and its length, or -1 and 1 for a bad byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t rune = 0;
  // Smallest rune that needs this many bytes; a lower result is an overlong encoding, such as C0
  // 80 for 0.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07u, minimum = 0x10000;
  } else {
    return {static_cast<char32_t>(-1), 1};
  }
  // A sequence cut off by the end of the text counts as one bad byte, so the bytes after it are
  // decoded on their own.
  if (pos + length > text.size()) return {static_cast<char32_t>(-1), 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return {static_cast<char32_t>(-1), 1};
    rune = (rune << 6) | (next & 0x3Fu);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {static_cast<char32_t>(-1), 1};
  return {rune, length};
}

// Whether a non-ASCII rune is printed as it is: letters, marks, numbers, punctuation and
// symbols are; controls, format characters, separators other than the ASCII blank and
// private-use runes are escaped.
bool isPrintableNonAscii(char32_t rune) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr std::array kHidden = {
      Range{0x80, 0xA0},        Range{0xAD, 0xAD},     Range{0x600, 0x605},   Range{0x61C, 0x61C},
      Range{0x6DD, 0x6DD},      Range{0x70F, 0x70F},   Range{0x1680, 0x1680}, Range{0x180E, 0x180E},
      Range{0x2000, 0x200F},    Range{0x2028, 0x202F}, Range{0x205F, 0x2064}, Range{0x2066, 0x206F},
      Range{0x3000, 0x3000},    Range{0xE000, 0xF8FF}, Range{0xFEFF, 0xFEFF}, Range{0xFFF9, 0xFFFB},
      Range{0xF0000, 0x10FFFF},
  };
  return std::none_of(kHidden.begin(), kHidden.end(),
                      [rune](const Range& range) { return rune >= range.first && rune <= range.last; });
}

// Writes exactly `digits` lowercase digits, highest first, with leading zeros; higher bits of
// `value` are dropped. For 0x1b and 4 digits the shifts 12, 8, 4 and 0 give "001b".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xFu];
}

// Looks the name up by the variant's index, so kNames must follow the order of the alternatives in
// FormatArg::Value. A new alternative without a name here would still compile and print an empty
// one.
std::string_view typeName(const FormatArg::Value& value) {
  static constexpr std::array<std::string_view, std::variant_size_v<FormatArg::Value>> kNames = {
      "string",        "bool",  "int", "uint", "float64", "*errors.errorString", "[]string", "map[string]string",
      "time.Duration", "string"};
  return kNames[value.index()];
}

// Precision counts only under 'f', with 6 as the default; other verbs get the shortest text that
// reads back as the same double. So 0.1 is "0.100000" under %f and "0.1" under %v.
std::string formatDouble(double number, const Spec& spec) {
  std::array<char, 64> buffer{};
  std::to_chars_result result{};
  if (spec.verb == 'f') {
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::fixed,
                           spec.precision < 0 ? 6 : spec.precision);
  } else {
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  }
  return std::string(buffer.data(), result.ptr);
}

std::string hexOf(std::string_view text) {
  std::string out;
  for (const char c : text) appendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

// Unlike the text overload, this writes no leading zeros, and a negative number keeps its sign:
// -255 becomes "-ff".
template <class Integer>
std::string hexOf(Integer number) {
  std::array<char, 32> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, 16);
  return std::string(buffer.data(), result.ptr);
}

// Renders one value under one verb; returns nothing when the verb does not fit the value.
std::optional<std::string> render(const FormatArg::Value& value, const Spec& spec) {
  const char verb = spec.verb;
  return std::visit(
      [&](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        // %T fits each type, so it is settled before the type-specific verbs. A TypeName prints
        // the name it carries, not the "string" that typeName gives for it.
        if (verb == 'T') {
          if constexpr (std::is_same_v<V, TypeName>) return std::string(v.name);
          return std::string(typeName(value));
        }
        if constexpr (std::is_same_v<V, std::string_view>) {
          if (verb == 's' || verb == 'v') return std::string(v);
          if (verb == 'q') return Quote(v);
          if (verb == 'x') return hexOf(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          if (verb == 't' || verb == 'v') return std::string(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
          if (verb == 'd' || verb == 'v') return std::to_string(v);
          if (verb == 'x') return hexOf(v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (verb == 'v' || verb == 'f' || verb == 'g') return formatDouble(v, spec);
        } else if constexpr (std::is_same_v<V, const Error*>) {
          // %w prints like %v here; the link to the cause is made by Errorf, not by the
          // formatting.
          if (verb == 's' || verb == 'v' || verb == 'w') return v->Message();
          if (verb == 'q') return Quote(v->Message());
        } else if constexpr (std::is_same_v<V, const std::vector<std::string>*>) {
          if (verb == 's' || verb == 'v') return FormatList(*v);
          if (verb == 'q') return FormatQuotedList(*v);
        } else if constexpr (std::is_same_v<V, const std::map<std::string, std::string>*>) {
          if (verb == 's' || verb == 'v') return FormatMap(*v);
        } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
          if (verb == 's' || verb == 'v') return FormatDuration(v);
          if (verb == 'd') return std::to_string(v.count());
        } else if constexpr (std::is_same_v<V, TypeName>) {
          if (verb == 's' || verb == 'v') return std::string(v.name);
        }
        return std::nullopt;
      },
      value);
}

// The text of a value under %v, for error forms such as %!d(string=x).
std::string plain(const FormatArg::Value& value) { return render(value, Spec{}).value_or(""); }

// Counts the bytes that are not UTF-8 continuation bytes, so that widths are measured in runes:
// "1.5µs" is six bytes but counts as five.
std::size_t runeCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void appendPadded(std::string& out, const std::string& text, const Spec& spec) {
  const std::size_t length = runeCount(text);
  const auto width = spec.width < 0 ? 0u : static_cast<std::size_t>(spec.width);
  if (length >= width) {
    out += text;
    return;
  }
  const std::size_t pad = width - length;
  if (spec.minus) {
    out += text;
    out.append(pad, ' ');
  } else if (spec.zero && !text.empty() && (text[0] == '-' || text[0] == '+')) {
    // The sign goes before the zeros: -42 under %05d has three runes, gets two zeros and becomes
    // "-0042".
    out += text[0];
    out.append(pad, '0');
    out.append(text, 1);
  } else {
    out.append(pad, spec.zero ? '0' : ' ');
    out += text;
  }
}

// Leaves `pos` on the first character that is not a digit. With no digits it returns 0, so "%.f"
// means precision 0.
int readNumber(std::string_view format, std::size_t& pos) {
  int number = 0;
  while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
    number = number * 10 + (format[pos] - '0');
    ++pos;
  }
  return number;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next_arg = 0;
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t percent = format.find('%', pos);
    out.append(format.substr(pos, percent == std::string_view::npos ? std::string_view::npos : percent - pos));
    if (percent == std::string_view::npos) break;
    pos = percent + 1;
    Spec spec;
    // Flags may come in any order and repeat; '+', blank and '#' are accepted without effect. A
    // leading 0 is consumed here, which is why a width starts with 1 to 9.
    for (; pos < format.size(); ++pos) {
      if (format[pos] == '-') {
        spec.minus = true;
      } else if (format[pos] == '0') {
        spec.zero = true;
      } else if (format[pos] != '+' && format[pos] != ' ' && format[pos] != '#') {
        break;
      }
    }
    if (pos < format.size() && format[pos] >= '1' && format[pos] <= '9') spec.width = readNumber(format, pos);
    if (pos < format.size() && format[pos] == '.') {
      ++pos;
      spec.precision = readNumber(format, pos);
    }
    // The format ended inside a conversion, as in "50%", which prints "50%!(NOVERB)". Arguments
    // not yet used are still listed after the loop.
    if (pos >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[pos++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next_arg >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even if the verb does not fit it, so the conversions after it still
    // meet their own arguments.
    const FormatArg::Value& value = args[next_arg++].Get();
    if (auto text = render(value, spec)) {
      appendPadded(out, *text, spec);
    } else {
      // The error form names the type and the value, without padding: "%5d" of the text x gives
      // "%!d(string=x)".
      out += "%!";
      out += spec.verb;
      out += '(';
      out += typeName(value);
      out += '=';
      out += plain(value);
      out += ')';
    }
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t i = next_arg; i < args.size(); ++i) {
      if (i > next_arg) out += ", ";
      out += typeName(args[i].Get());
      out += '=';
      out += plain(args[i].Get());
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [rune, length] = decodeRune(text, pos);
    // A bad byte is shown as \x and two digits, and the scan moves on by one byte, so input that
    // is not UTF-8 still gives printable output.
    if (rune == static_cast<char32_t>(-1)) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune >= 0x20 && rune < 0x7F) {
      out += static_cast<char>(rune);
    } else if (rune >= 0x80 && isPrintableNonAscii(rune)) {
      out.append(text.substr(pos, length));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x80) {
            out += "\\x";
            appendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, rune, 4);
          } else {
            out += "\\U";
            appendHex(out, rune, 8);
          }
      }
    }
    pos += length;
  }
  out += '"';
  return out;
}

namespace {

// `items` rendered by `render`, separated by blanks, between `open` and "]".
template <class Range, class Render>
std::string bracketed(std::string_view open, const Range& items, Render render) {
  std::string out(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    render(out, item);
  }
  out += ']';
  return out;
}

}  // namespace

// Items are not set apart beyond the blank, so {"a b", "c"} prints as "[a b c]"; FormatQuotedList
// keeps them distinct. An empty list is "[]".
std::string FormatList(std::span<const std::string> items) {
  return bracketed("[", items, [](std::string& out, const std::string& item) { out += item; });
}

std::string FormatQuotedList(std::span<const std::string> items) {
  return bracketed("[", items, [](std::string& out, const std::string& item) { out += Quote(item); });
}

std::string FormatMap(const std::map<std::string, std::string>& map) {
  return bracketed("map[", map, [](std::string& out, const auto& entry) {
    out += entry.first;
    out += ':';
    out += entry.second;
  });
}

namespace {

// "<whole>.<fraction>" of `value` split at 10^digits, trailing zeros of the fraction dropped.
std::string withFraction(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::string fraction = std::to_string(value % scale);
  // Restores the zeros that to_string drops: 1050000 split at 6 digits leaves 50000, which must
  // become "050000" to give "1.05". A zero fraction ends up empty and loses its point as well.
  // `digits` must be at least 1.
  fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += '.' + fraction;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return "0s";
  const std::string sign = count < 0 ? "-" : "";
  // Negating the lowest 64-bit value would overflow, so one is added before the negation and again
  // after it as unsigned: -5 becomes 4, then 5.
  const std::uint64_t magnitude =
      count < 0 ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (magnitude < 1'000) return sign + std::to_string(magnitude) + "ns";
  if (magnitude < 1'000'000) return sign + withFraction(magnitude, 3) + "µs";
  if (magnitude < kSecond) return sign + withFraction(magnitude, 6) + "ms";
  const std::uint64_t minutes = magnitude / (60 * kSecond);
  std::string out = sign;
  // Once a larger unit is printed the smaller ones follow even when zero: 3600 seconds are 60
  // minutes and give "1h0m0s", while 90 seconds give "1m30s".
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += withFraction(magnitude % (60 * kSecond), 9) + "s";
  return out;
}

std::string FormatRfc3339(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  std::array<char, 40> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
  std::string stamp(text.data(), length);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return stamp + "Z";
  // The sign is taken off before the division so that both parts stay positive: -12600 seconds are
  // 210 minutes and print as "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return stamp + Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

}  // namespace mivra::core
