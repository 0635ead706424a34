// The suite's fixtures on Windows, under Wine: the product path has the Windows form (a drive and
// backslashes), the sandbox's settings.json names it with slashes, and a sandbox is made, read
// back through the sandbox walk and removed with the case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "product_path.hpp"
#include "sandbox_files.hpp"
#include "sandbox_home.hpp"

namespace suite {
namespace {

namespace fs = std::filesystem;

TEST(SandboxHomeWindows, TheProductPathHasADriveAndBackslashes) {
    const std::string path(product_path);
    ASSERT_GE(path.size(), 3u) << path;
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                path[2] == '\\')
        << path;
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    EXPECT_TRUE(path.ends_with("\\vesk.exe")) << path;
}

TEST(SandboxHomeWindows, SettingsNameTheProductWithSlashesAndTheSandboxGoesWithTheCase) {
    std::string expected(product_path);
    std::replace(expected.begin(), expected.end(), '\\', '/');
    fs::path made;
    {
        const SandboxHome home = make_sandbox_home();
        made = home.path();
        const std::string settings =
            read_utf8_file(home.path(), home.path() / ".claude" / "settings.json");
        EXPECT_NE(settings.find("\"VESK\":\"" + expected + "\""), std::string::npos) << settings;
        EXPECT_NE(settings.find("\"LIVE\":\"" + expected + " live\""), std::string::npos)
            << settings;
        EXPECT_EQ(settings.find('\\'), std::string::npos) << settings;
        EXPECT_TRUE(path_exists(sandbox_tmp_dir(home.path())));
    }
    EXPECT_FALSE(path_exists(made)) << made.string();
}

}  // namespace
}  // namespace suite
