// The executable's resources, loaded back from the running executable (which carries the
// same resource script as the program).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.h"
#include "common/windows/win32.h"

namespace kf {
namespace {

// This reads the raw icon-group directory. Its 6-byte header holds the image count in bytes 4–5,
// little-endian. Then come 14-byte entries, where byte 0 is the width and bytes 12–13 are the id
// of the RT_ICON resource.
TEST(WindowsResources, IconGroupLoadsAtEverySize) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    // Six PNG images: 16, 24, 32, 48, 64 and 256 pixels.
    HRSRC group = ::FindResourceW(self, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    const auto* dir = static_cast<const unsigned char*>(::LockResource(::LoadResource(self, group)));
    ASSERT_NE(dir, nullptr);
    const int count = dir[4] | (dir[5] << 8);
    ASSERT_EQ(count, 6);
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
        const unsigned char* e = dir + 6 + 14 * i;
        // A width byte of 0 stands for 256, because the field is a single byte.
        sizes.push_back(e[0] == 0 ? 256 : e[0]);
        const int id = e[12] | (e[13] << 8);
        HRSRC img = ::FindResourceW(self, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));  // RT_ICON
        ASSERT_NE(img, nullptr);
        const auto* png = static_cast<const unsigned char*>(::LockResource(::LoadResource(self, img)));
        // Each image must begin with the 8-byte PNG signature, which means the images are stored
        // as PNG rather than as bitmaps.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(png), 8), "\x89PNG\r\n\x1a\n");
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
    // LoadImageW checks that the system itself can turn the group into icons at these sizes; each
    // handle is destroyed after the check.
    for (int size : {16, 32, 48, 256}) {
        HANDLE icon = ::LoadImageW(self, MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
        EXPECT_NE(icon, nullptr) << size;
        if (icon) ::DestroyIcon(static_cast<HICON>(icon));
    }
}

TEST(WindowsResources, VersionBlockNamesTheProduct) {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    // The build's version, major.minor.patch, as the resource packs it: two numbers a word.
    unsigned major = 0, minor = 0, patch = 0;
    // kAppVersion must parse as three numbers. For example, "1.4.2" must give MS = (1<<16)|4 =
    // 0x00010004 and LS = 2<<16 = 0x00020000.
    ASSERT_EQ(std::sscanf(std::string(kAppVersion).c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << kAppVersion;
    EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);  // .patch.0
    EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, 1u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    WORD* translation = nullptr;
    ASSERT_TRUE(
        ::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
    // Four bytes hold exactly one language/code-page pair of two WORDs.
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 0x04B0);
    const std::string version(kAppVersion);
    const std::pair<const wchar_t*, const char*> strings[] = {{L"FileDescription", "Kelpford"},
                                                              {L"ProductName", "Kelpford"},
                                                              {L"FileVersion", version.c_str()},
                                                              {L"ProductVersion", version.c_str()}};
    for (const auto& [key, value] : strings) {
        wchar_t* text = nullptr;
        // The string table's path repeats the translation pair in hex ("0000" then "04b0"), so
        // this lookup only succeeds if the two agree.
        const std::wstring q = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
        ASSERT_TRUE(::VerQueryValueW(block.data(), q.c_str(), reinterpret_cast<void**>(&text), &len)) << value;
        // narrow converts the UTF-16 resource text so it can be compared with the UTF-8
        // expectation.
        EXPECT_EQ(win::narrow(std::wstring(text)), value);
    }
}

TEST(WindowsResources, ManifestAsksOnlyForTheCommonControls) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    // FindResourceExW matches only this exact language, so the manifest must be stored as US
    // English.
    HRSRC res = ::FindResourceExW(self, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1),  // RT_MANIFEST
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(res, nullptr);
    const std::string xml(static_cast<const char*>(::LockResource(::LoadResource(self, res))),
                          ::SizeofResource(self, res));
    // The manifest must declare a dependency on version 6 of the common controls.
    EXPECT_NE(xml.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(xml.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
    // None of these elements may appear, so the manifest sets no execution level, DPI awareness or
    // supported-OS list.
    for (const char* absent : {"requestedExecutionLevel", "dpiAware", "supportedOS"})
        EXPECT_EQ(xml.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace kf
