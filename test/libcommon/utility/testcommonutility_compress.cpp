/*
 * Tests CommonUtility::compressFile by writing inputs into a temporary folder, compressing them to
 * gzip and reading the result back with zlib's gz functions to compare bytes. Inputs are a
 * repeating byte pattern, so compression works on non-trivial data. Cases cover progress reports
 * per mebibyte block, empty and boundary sizes, a callback that stops after the first block, and
 * failing paths.
 */
#include "libcommon/utility/commonutility.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

namespace ZYN {

namespace {

constexpr size_t mebibyte = 1024 * 1024;

std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    // Each byte is (i * 7919) % 251; for example, i = 1 gives 138. The pattern repeats every 251
    // bytes.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
    return bytes;
}

// The whole decompressed content; false when the file is not a complete gzip stream.
bool gunzip(const SyncPath &path, std::string &content) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return false;
    content.clear();
    char buffer[65536];
    int n = 0;
    while ((n = gzread(gz, buffer, sizeof(buffer))) > 0) content.append(buffer, static_cast<size_t>(n));
    int error = Z_OK;
    gzerror(gz, &error);
    gzclose(gz);
    // Success needs a clean end (n == 0) and no error left on the stream, so a truncated or broken
    // file returns false.
    return n == 0 && error == Z_OK;
}

} // namespace

TEST(CommonUtilityCompressTest, RoundTripWithProgress) {
    const test::TempDir dir;
    const std::string bytes = patternBytes(3 * mebibyte);
    test::writeFile(dir.path() / "in.log", bytes);

    std::vector<int> calls;
    const auto record = [&calls](int percent) {
        calls.push_back(percent);
        return true;
    };
    EXPECT_TRUE(CommonUtility::compressFile((dir.path() / "in.log").string(), (dir.path() / "in.log.gz").string(), record));
    // Three mebibytes read in one-mebibyte blocks give one call per block: 33, 66 and 100 percent.
    EXPECT_EQ(calls, (std::vector<int>{33, 66, 100}));

    std::string content;
    ASSERT_TRUE(gunzip(dir.path() / "in.log.gz", content));
    EXPECT_EQ(content, bytes);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "in.log")) << "the input stays";
}

TEST(CommonUtilityCompressTest, EmptyAndOddSizes) {
    const test::TempDir dir;
    for (const size_t size : {size_t{0}, size_t{1}, mebibyte, mebibyte + 1}) {
        const std::string bytes = patternBytes(size);
        test::writeFile(dir.path() / "in", bytes);
        std::filesystem::remove(dir.path() / "out.gz");
        EXPECT_TRUE(CommonUtility::compressFile(QString::fromStdString((dir.path() / "in").string()),
                                                QString::fromStdString((dir.path() / "out.gz").string())))
                << size;
        // Prefilled, so an empty result shows that gunzip cleared it.
        std::string content = "junk";
        ASSERT_TRUE(gunzip(dir.path() / "out.gz", content)) << size;
        EXPECT_EQ(content, bytes) << size;
    }
}

TEST(CommonUtilityCompressTest, StopAfterFirstBlock) {
    const test::TempDir dir;
    const std::string bytes = patternBytes(3 * mebibyte);
    test::writeFile(dir.path() / "in", bytes);
    EXPECT_TRUE(CommonUtility::compressFile((dir.path() / "in").string(), (dir.path() / "out.gz").string(),
                                            [](int) { return false; }));
    std::string content;
    ASSERT_TRUE(gunzip(dir.path() / "out.gz", content));
    EXPECT_EQ(content, bytes.substr(0, mebibyte));
}

TEST(CommonUtilityCompressTest, Failures) {
    const test::TempDir dir;
    EXPECT_FALSE(CommonUtility::compressFile((dir.path() / "missing").string(), (dir.path() / "out.gz").string()));
    // A missing input leaves no output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.gz"));

    test::writeFile(dir.path() / "in", "data");
    EXPECT_FALSE(CommonUtility::compressFile((dir.path() / "in").string(), (dir.path() / "no/such/dir/out.gz").string()));
    // Wide-string paths are accepted as well.
    EXPECT_TRUE(CommonUtility::compressFile(std::wstring(L"") + (dir.path() / "in").wstring(), (dir.path() / "w.gz").wstring()));
}

} // namespace ZYN
