// The program's resources, read back from the built executable: the
// manifest, the version block and the icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/desktop/tray_icon.h"
#include "app/desktop/version.h"
#include "build_paths.h"

namespace quarlo::app {
namespace {

// Widens each byte to one wchar_t, which gives the right text only for ASCII, such as a version
// string.
std::wstring Wide(std::string_view s) { return std::wstring(s.begin(), s.end()); }

// The program's version as the resources number it: MAJOR.MINOR.PATCH.0.
std::vector<WORD> VersionNumbers() {
  std::vector<WORD> parts;
  std::string v(Version());
  size_t start = 0;
  for (;;) {
    // Example "1.2.3": the parts 1 and 2 end at a dot; for the last part find returns npos, so dot
    // - start wraps to a huge count and substr takes the rest; the loop then breaks and 0 is
    // appended, giving {1,2,3,0}. A part that is not a number makes stoi throw.
    size_t dot = v.find('.', start);
    parts.push_back(static_cast<WORD>(std::stoi(v.substr(start, dot - start))));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  parts.push_back(0);
  return parts;
}

std::wstring ProgramPath() {
  std::string p = buildpaths::kProgram;
  // The build hands over a Unix path; Wine maps the Unix root to drive Z:.
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  // Widened byte by byte like Wide, so the build path must be ASCII.
  return std::wstring(p.begin(), p.end());
}

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags map the executable only to read its resources, without running its code or
    // loading its imports.
    module = LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
  }

  // Returns the raw bytes of the resource with this numeric id, or an empty string when it cannot
  // be found, loaded or locked, so callers test for empty.
  std::string Resource(LPCWSTR type, WORD id) {
    HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!r) return "";
    HGLOBAL h = LoadResource(module, r);
    const void* p = h ? LockResource(h) : nullptr;
    if (!p) return "";
    return std::string(static_cast<const char*>(p), SizeofResource(module, r));
  }

  // Null until SetUp succeeds; TearDown frees it only if it was loaded.
  HMODULE module = nullptr;
};

TEST_F(ResourcesTest, ManifestRunsAsInvokerPerMonitorAwareWithCommonControlsSix) {
  std::string m = Resource(RT_MANIFEST, 1);
  ASSERT_FALSE(m.empty());
  const char* wanted[] = {
      R"(<assemblyIdentity type="win32" name="QuarloTun.Client" version=")",
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
      R"(>true</dpiAware>)",
      R"(>permonitorv2,system</dpiAwareness>)",
      R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",  // 7
      R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",  // 8
      R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",  // 8.1
      R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // 10 and 11
  };
  // Each fragment is checked on its own, so a failure prints exactly the fragment that is missing.
  for (const char* w : wanted) EXPECT_NE(m.find(w), std::string::npos) << w;
  std::string identity = R"(name="QuarloTun.Client" version=")" + std::string(Version()) + R"(.0")";
  EXPECT_NE(m.find(identity), std::string::npos) << identity;
  // The manifest must not make Windows demand administrator rights at every launch.
  EXPECT_EQ(m.find("requireAdministrator"), std::string::npos);
}

// The version block carries the project's version (1.0.0 gives file version
// 1.0.0.0 and product version "1.0.0").
TEST_F(ResourcesTest, VersionBlockNamesQuarloTunAndTheProgramsVersion) {
  std::vector<WORD> n = VersionNumbers();
  // Anything other than three dotted parts plus the appended 0 would make the comparisons below
  // index past the vector or check the wrong words.
  ASSERT_EQ(n.size(), 4u) << Version();
  std::wstring path = ProgramPath();
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root query "\\" returns the fixed-size VS_FIXEDFILEINFO block.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG(low, high) puts the first argument in the low word, so for 1.2.3 the MS word is
  // 0x00010002 and the LS word is 0x00030000.
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD(MAKELONG(n[1], n[0])));
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD(MAKELONG(n[3], n[2])));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

  struct Translation {
    WORD language, codepage;
  }* tr = nullptr;
  // The first language and code page pair chooses which StringFileInfo table the string values are
  // read from.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
  ASSERT_GE(len, sizeof(Translation));
  wchar_t block[64];
  // %04x pads each value to four lowercase hex digits, so language 0x0409 and code page 0x04b0
  // give the table key 040904b0.
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", tr->language, tr->codepage);
  auto text = [&](const wchar_t* name) -> std::wstring {
    wchar_t* value = nullptr;
    UINT n = 0;
    std::wstring key = std::wstring(block) + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &n) || !value) return L"<none>";
    return std::wstring(value);
  };
  // The file version string has four parts, while the product version keeps the three parts of
  // Version().
  EXPECT_EQ(text(L"FileVersion"), Wide(Version()) + L".0");
  EXPECT_EQ(text(L"ProductVersion"), Wide(Version()));
  EXPECT_EQ(text(L"CompanyName"), L"QuarloTun");
  EXPECT_EQ(text(L"FileDescription"), L"QuarloTun");
  EXPECT_EQ(text(L"ProductName"), L"QuarloTun");
}

#pragma pack(push, 2)
// Packing to 2 keeps these at 6 and 14 bytes, the layout of a group icon resource; natural
// alignment would pad the entry to 16 and break the size check and the memcpy offsets.
struct GroupIconDir {
  WORD reserved, type, count;
};
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(ResourcesTest, IconIsTheTrayImage) {
  std::string group = Resource(RT_GROUP_ICON, 1);
  // Exactly one directory followed by one entry, 20 bytes in all, means the group holds a single
  // image.
  ASSERT_EQ(group.size(), sizeof(GroupIconDir) + sizeof(GroupIconEntry));
  GroupIconDir dir;
  GroupIconEntry entry;
  // Copying out of the string avoids reading packed fields through a pointer that may be
  // misaligned.
  std::memcpy(&dir, group.data(), sizeof dir);
  std::memcpy(&entry, group.data() + sizeof dir, sizeof entry);
  EXPECT_EQ(dir.reserved, 0);
  EXPECT_EQ(dir.type, 1);
  EXPECT_EQ(dir.count, 1);
  EXPECT_EQ(entry.width, 32);
  EXPECT_EQ(entry.height, 32);
  EXPECT_EQ(entry.colors, 0);
  EXPECT_EQ(entry.planes, 1);
  EXPECT_EQ(entry.bitCount, 32);
  EXPECT_EQ(entry.bytes, 4264u);

  std::string image = Resource(RT_ICON, entry.id);
  auto ico = TrayIconICO();
  // An .ico file starts with a 6-byte header and one 16-byte directory entry, 22 bytes in all. An
  // RT_ICON resource holds only the image after them, so 4286 - 22 = 4264, which matches
  // entry.bytes above.
  ASSERT_EQ(ico.size(), 4286u);
  EXPECT_EQ(image, std::string(reinterpret_cast<const char*>(ico.data()) + 22, ico.size() - 22));
}

}  // namespace
}  // namespace quarlo::app
