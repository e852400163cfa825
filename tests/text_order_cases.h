// Pairs of manifest lines and the sign of their order, as CompareStringA
// (LOCALE_USER_DEFAULT, NORM_IGNORECASE) gives it under Wine. Both builds check them.
#pragma once

struct TextOrderCase {
  const char* a;
  const char* b;
  int sign;
};

constexpr TextOrderCase kTextOrderCases[] = {
    {"0=C:\\A\\y", "0=C:\\B\\x", -1},
    {"0=C:\\B\\x", "1=C:\\A", -1},
    {"0=C:\\App\\x.dll", "0=C:\\App\\X.DLL", 0},   // case ignored
    {"0=C:\\A\\b", "0=C:\\Ab", -1},                 // backslash before letters
    {"0=C:\\A\\9", "0=C:\\A\\\\", 1},               // digits after punctuation
    {"0=C:\\A\\1", "0=C:\\A\\a", -1},               // digits before letters
    {"0=C:\\A", "=C:\\A", 1},                       // "=" before digits
    {"0=C:\\A", "C:\\A", -1},                       // letters after digits
    {"0=C:\\A:", "0=C:\\A=", -1},
    {"0=C:\\A b", "0=C:\\Ab", -1},                  // the blank before punctuation
    {"0=C:\\A_b", "0=C:\\A.b", 1},
    {"0=C:\\A\\x", "0=C:\\A\\x.~bf", -1},           // a prefix first
    {"0=C:\\co-op", "0=C:\\coop", 1},               // hyphen only breaks ties
    {"0=C:\\coop", "0=C:\\co-op", -1},
    {"0=C:\\a-c", "0=C:\\ab", 1},
    {"0=C:\\ab", "0=C:\\a-c", -1},
    {"0=C:\\a'b", "0=C:\\a-b", -1},                 // apostrophe before hyphen
    {"0=C:\\a-bc", "0=C:\\ab-c", 1},                // an earlier hyphen outranks a later one
    {"0=C:\\a--b", "0=C:\\a-b", 1},
    {"", "-", -1},
    {"0=C:\\A\tb", "0=C:\\A b", 1},
    {"0=C:\\A~", "0=C:\\A+", -1},
    {"0=C:\\A+", "0=C:\\A<", -1},
    {"0=C:\\A{", "0=C:\\A}", -1},
    {"", "", 0},
};
