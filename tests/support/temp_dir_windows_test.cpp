// Temporary directories on Windows: under GetTempPathW's directory, named unguessably, open to
// their owner alone, and removed with their owner.

#include <gtest/gtest.h>

// windows.h (through file_api_windows.hpp) first: these need its types.
// clang-format off
#include "file_api_windows.hpp"
#include <aclapi.h>
// clang-format on

#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "under_wine.hpp"
#include "windows_test_tree.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

TEST(TempDirWindows, TwoDirectoriesGetDifferentNamesUnderTheTemporaryRoot) {
    TempDir a = TempDir::create("support-name-");
    TempDir b = TempDir::create("support-name-");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), temp_root());
    const std::wstring name = a.path().filename().native();
    // Must stop the test on failure: with a name shorter than the prefix, the unsigned subtraction
    // below would wrap to a huge number and pass.
    ASSERT_TRUE(name.starts_with(L"support-name-"));
    // The prefix is 13 characters, so the whole name needs at least 29. Only the length is
    // checked, not how the rest was chosen.
    EXPECT_GE(name.size() - std::wstring_view(L"support-name-").size(), 16u);
    EXPECT_TRUE(test_tree::exists(a.path()));
}

TEST(TempDirWindows, TheDirectoryGoesWithItsOwner) {
    fs::path path;
    {
        TempDir dir = TempDir::create("support-owner-");
        path = dir.path();
        // A file inside makes the removal harder: Windows refuses to remove a directory that is
        // not empty, so its contents must go first.
        ASSERT_TRUE(test_tree::write_file(path / "file", "x"));
    }
    EXPECT_FALSE(test_tree::exists(path));
}

TEST(TempDirWindows, OnlyItsOwnerIsGrantedAccess) {
    if (test_common::under_wine()) {
        GTEST_SKIP() << "Wine keeps no access list given to a new directory (it reports a "
                        "default one): nothing here could show the owner-only list";
    }
    TempDir dir = TempDir::create("support-acl-");
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got =
        GetNamedSecurityInfoW(dir.path().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor);
    ASSERT_EQ(got, ERROR_SUCCESS) << windows::error_text(got);
    // The descriptor comes from LocalAlloc, and a failed ASSERT returns early, so a destructor
    // frees it. dacl and ace point into it and are valid only while it lives.
    struct Freed {
        PSECURITY_DESCRIPTOR d;
        ~Freed() { static_cast<void>(LocalFree(d)); }
    } freed{descriptor};
    ASSERT_NE(dacl, nullptr) << "no access list at all: everyone has access";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the list inherits from the directory above";
    // With exactly one entry, entry 0 checked below is the whole list.
    ASSERT_EQ(dacl->AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The one entry names the current user.
    HANDLE raw = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
    const UniqueHandle token(raw);
    // TOKEN_USER holds a pointer to a SID stored behind it in the same buffer, hence the alignment
    // and the room: 16 bytes and a SID of at most 68 fit in 256.
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
    // The SID lies inside the entry, beginning at SidStart, so that field's address is the SID's.
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), user->User.Sid));
}

}  // namespace
}  // namespace support
