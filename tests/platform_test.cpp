// The platform layer's own rules: path forms, the text order, the executable's resources.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "os/os.h"
#include "support/support.h"
#include "text_order_cases.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
TEST(ExtendedPathForm, PrefixesAFullPathForAnyLength) {
  struct Case {
    const char* path;
    const char* form;
  } const cases[] = {
      {"C:\\App\\core.dll", "\\\\?\\C:\\App\\core.dll"},
      {"C:/App/plugins/x.dll", "\\\\?\\C:\\App\\plugins\\x.dll"},  // the extended form takes no "/"
      {"\\\\server\\share\\App\\x.dll", "\\\\?\\UNC\\server\\share\\App\\x.dll"},
      {"//server/share/x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\C:\\App\\x.dll", "\\\\?\\C:\\App\\x.dll"},  // already extended
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},  // a device path stays
  };
  for (const Case& c : cases) EXPECT_EQ(os::ExtendedPathForm(c.path), c.form) << c.path;
}

TEST(FullPath, DrivesAndSharesOnly) {
  EXPECT_TRUE(os::IsFullPath("C:\\App\\app.exe"));
  EXPECT_TRUE(os::IsFullPath("c:/App/app.exe"));
  EXPECT_TRUE(os::IsFullPath("\\\\server\\share\\app.exe"));
  EXPECT_FALSE(os::IsFullPath("app.exe"));
  EXPECT_FALSE(os::IsFullPath("bin\\app.exe"));
  EXPECT_FALSE(os::IsFullPath("C:app.exe"));  // relative to the drive's current directory
  EXPECT_FALSE(os::IsFullPath("\\app.exe"));  // relative to the current drive
}

int Sign(int value) { return (value > 0) - (value < 0); }

int CompareAnsi(const std::string& a, const std::string& b) {
  return Sign(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), int(a.size()), b.data(),
                             int(b.size())) - CSTR_EQUAL);
}

// Random 8-bit texts over every byte but NUL, as a manifest without a mark holds them.
std::vector<std::string> RandomAnsiTexts(size_t count) {
  std::mt19937 random(20261220);
  std::vector<std::string> texts(count);
  for (std::string& text : texts)
    for (size_t n = random() % 12; n > 0; --n) text += char(1 + random() % 255);
  return texts;
}

// The order of the wide calls on converted text is the ANSI call's order on the bytes.
TEST(TextOrder, TheWideComparisonKeepsTheAnsiOrder) {
  for (const TextOrderCase& c : kTextOrderCases)
    EXPECT_EQ(Sign(os::CompareText(os::FromAnsiCodePage(c.a), os::FromAnsiCodePage(c.b))), CompareAnsi(c.a, c.b))
        << c.a << " vs " << c.b;
  const std::vector<std::string> texts = RandomAnsiTexts(200001);
  int differences = 0;
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    differences += Sign(os::CompareText(os::FromAnsiCodePage(texts[i]), os::FromAnsiCodePage(texts[i + 1]))) !=
                   CompareAnsi(texts[i], texts[i + 1]);
  EXPECT_EQ(differences, 0) << "of 200,000 random pairs";
}

// Sorting by sort keys gives what the ANSI comparison calls ascending.
TEST(TextOrder, SortKeysSortInTheAnsiOrder) {
  std::vector<std::string> texts = RandomAnsiTexts(20000);
  for (const TextOrderCase& c : kTextOrderCases) texts.push_back(c.a), texts.push_back(c.b);
  std::map<std::string, std::string> ansi;
  std::vector<std::string> converted;
  for (const std::string& text : texts) {
    converted.push_back(os::FromAnsiCodePage(text));
    ansi[converted.back()] = text;
  }
  ASSERT_EQ(ansi.size(), std::set<std::string>(texts.begin(), texts.end()).size()) << "one text per byte string";
  UpdateManifest manifest{converted};
  SortLines(manifest);
  converted = manifest.lines;
  int out_of_order = 0;
  for (size_t i = 0; i + 1 < converted.size(); ++i)
    out_of_order += CompareAnsi(ansi[converted[i]], ansi[converted[i + 1]]) > 0;
  EXPECT_EQ(out_of_order, 0);
}

// finisher.exe carries its application manifest: the application's rights, any path
// length, and the systems it was made for.
TEST(ApplicationManifest, IsInTheExecutable) {
  const std::string exe = support::HelperPath("finisher.exe");
  std::wstring wide(exe.begin(), exe.end());
  const HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << exe;
  const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  const std::string manifest(data, SizeofResource(module, found));
  FreeLibrary(module);
  for (const char* part : {"level=\"asInvoker\"", ">true</longPathAware>",
                           "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

// An argument quoted for a command line comes back exactly through the system's own
// parser: blanks, quotes, backslashes before a quote and at the end.
TEST(QuoteArgument, CommandLineToArgvGivesEachBack) {
  const std::string arguments[] = {"plain", "with blank", "", "a \"quote\"", "back\\slash", "trailing\\",
                                   "two\\\\", "\\\"both\\\"", "\t tab", "\xD0\x9F\xD1\x80\xD0\xB8 \xE6\x97\xA5"};
  std::string line = "program.exe";
  for (const std::string& argument : arguments) line += " " + os::QuoteArgument(argument);
  std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, &wide[0], int(wide.size()));
  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(wide.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(count, int(std::size(arguments)) + 1) << line;
  for (int i = 1; i < count; ++i) {
    std::string back(WideCharToMultiByte(CP_UTF8, 0, parsed[i], -1, nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, parsed[i], -1, &back[0], int(back.size()), nullptr, nullptr);
    back.pop_back();
    EXPECT_EQ(back, arguments[i - 1]) << os::QuoteArgument(arguments[i - 1]);
  }
  LocalFree(parsed);
}
#endif

// A name's key is equal for two names exactly when the file system's rule says they are
// the same: case ignored on Windows (Cyrillic and Greek too), bytes compared natively.
TEST(NameKey, EqualExactlyWhereTheNamesAreTheSame) {
  const std::pair<std::string, std::string> pairs[] = {
      {"C:\\App\\data.txt", "c:\\app\\DATA.TXT"},
      {"C:\\\xD0\x9F\xD1\x80\xD0\xB8\\\xD1\x84.txt", "C:\\\xD0\xBF\xD0\xA0\xD0\x98\\\xD0\xA4.TXT"},  // При\ф, пРИ\Ф
      {"C:\\\xCE\xA3\xCF\x86", "C:\\\xCF\x83\xCE\xA6"},  // Σφ, σΦ
      {"C:\\a.txt", "C:\\b.txt"},
      {"C:\\a.txt", "C:\\a.txt "},
  };
  for (const auto& pair : pairs)
    EXPECT_EQ(os::NameKey(pair.first) == os::NameKey(pair.second), os::SameName(pair.first, pair.second))
        << pair.first << " / " << pair.second;
#ifdef _WIN32
  EXPECT_EQ(os::NameKey(pairs[1].first), os::NameKey(pairs[1].second)) << "case ignored beyond ASCII";
#endif
}

#ifndef _WIN32
TEST(FullPath, FromTheRootOnly) {
  EXPECT_TRUE(os::IsFullPath("/opt/app/app"));
  EXPECT_FALSE(os::IsFullPath("app"));
  EXPECT_FALSE(os::IsFullPath("bin/app"));
}
#endif

}  // namespace
