#pragma once

#include "libparms/db/parmsdb.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace ZYN::test {

// A settings database of its own for each test, in a folder that is also the working directory (the test-mode
// database reads its default exclusion list there), holding one signed-in user with one drive and sync 1.
class SettingsDbTest : public ::testing::Test {
    protected:
        static constexpr int syncDbId = 1;
        static constexpr int userDbId = 1;

        void SetUp() override;
        void TearDown() override;

        std::shared_ptr<ParmsDb> _db;

    private:
        TempDir _dir;
        std::filesystem::path _previousDir;
};

} // namespace ZYN::test
