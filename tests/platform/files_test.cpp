#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"

namespace fs = std::filesystem;
using namespace Vexa;

TEST(Files, CreateDirectoriesMakesParentsAndSaysWhyItFails) {
    const fs::path base = fs::temp_directory_path() / ("vexa-mkdirs-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string b = base.string();

    EXPECT_TRUE(platform::createDirectories(b + "/a/b/c/"));
    EXPECT_TRUE(platform::isDirectory(b + "/a/b/c"));
    EXPECT_TRUE(platform::createDirectories(b + "/a/b"));  // existing
    std::ofstream(b + "/file") << "x";
    std::string error;
    EXPECT_FALSE(platform::createDirectories(b + "/file/sub", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(platform::isDirectory(b + "/file"));
    fs::remove_all(base);
}
