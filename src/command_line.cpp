/*
 * Turns the text the process was started with into an argument list, and a process id given as
 * text into a number. SplitArguments moves one pointer through the text with NextArgument, whose
 * first call only steps past the program's name. ConvertProcessId stands apart and answers 0 for
 * text it cannot convert.
 */
#include <cstdint>

#include "finisher.h"
#include "os/os.h"

namespace {

// The cast keeps bytes from 0x80 up, negative where char is signed, from counting as separators.
bool IsSeparator(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

// Reads one argument starting at `p`; returns where the next one may begin.
const char* NextArgument(const char* p, std::string& argument) {
  for (;;) {
    while (IsSeparator(*p)) ++p;
    // An empty pair of quotes is skipped like blanks, so a "" b gives just a and b.
    if (p[0] == '"' && p[1] == '"') p += 2;
    else break;
  }
  argument.clear();
  while (*p != '\0' && !IsSeparator(*p)) {
    if (*p != '"') {
      argument += *p++;
      continue;
    }
    // Blanks inside quotes stay, and adjoining text joins on: a"b c"d gives ab cd. An unclosed
    // quote runs to the end.
    for (++p; *p != '\0' && *p != '"'; ++p) argument += *p;
    if (*p == '"') ++p;
  }
  return p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> SplitArguments(const char* command_line) {
  std::vector<std::string> arguments;
  std::string argument;
  const char* p = NextArgument(command_line, argument);  // the program's own name
  // Only the end of the text gives an empty argument.
  while ((p = NextArgument(p, argument)), !argument.empty()) arguments.push_back(argument);
  return arguments;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  if (const char* raw = os::RawCommandLine()) return SplitArguments(raw);
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int ConvertProcessId(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) base = 16, ++i;
  else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
    base = 16, i += 2;
  if (i == text.size()) return 0;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= base) return 0;
    value = value * base + digit;
    // Tested after each digit, so value cannot overflow 64 bits however long the text is.
    if (value > limit) return 0;
  }
  return static_cast<int>(negative ? -value : value);
}
