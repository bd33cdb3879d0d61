/*
 * Tests the text helpers used in logs and error reports: quoting of paths and names, texts for
 * I/O, errno and system errors, database values, and texts for requests and server errors. It also
 * tests small predicates on HTTP status codes and exit information, and the short error id built
 * from a source file and line. Each check compares the result with an exact string, so any change
 * of wording or spacing fails here.
 */
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <memory>

namespace ZYN {
namespace {

TEST(UtilityTextsTest, PathsAndNamesAreQuotedAsTheyStand) {
    EXPECT_EQ(formatSyncPath(SyncPath()), "path=''");
    // Quotes and backslashes inside the path are kept as they are and are not escaped.
    EXPECT_EQ(formatSyncPath("/a/it's\\x"), "path='/a/it's\\x'");
    EXPECT_EQ(formatPath(QString::fromUtf8("/d/\u00e9")), "path='/d/\u00e9'");
    EXPECT_EQ(quotedSyncName("n"), "'n'");
    EXPECT_EQ(formatSyncName("n\u00e9"), "name='n\u00e9'");
}

TEST(UtilityTextsTest, ErrorTexts) {
    EXPECT_EQ(formatIoError(SyncPath("/x"), IoError::Unknown), "path='/x', err='Unknown error'");
    EXPECT_EQ(formatIoError(QString("/x"), IoError::AccessDenied), "path='/x', err='Access denied'");
    EXPECT_EQ(formatIoErrorText(IoError::NoSuchFileOrDirectory), "No such file or directory");

    const std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
    // The message is followed by the numeric error code in parentheses.
    EXPECT_EQ(formatStdError(ec), "No such file or directory (code: 2)");
    EXPECT_EQ(formatPathStdError("/x", ec), "path='/x', err='No such file or directory (code: 2)'");
    EXPECT_EQ(formatErrno(SyncPath("/x"), 13), "path='/x', errno=13");
    EXPECT_EQ(formatErrno(QString("/x"), -1), "path='/x', errno=-1");
    // The code comes first in parentheses, then its message.
    EXPECT_EQ(winErrorMessage(2), "(2) - No such file or directory");

    const std::filesystem::filesystem_error fsError("boom", "/x", ec);
    const SyncName text = formatSystemError(fsError);
    // rfind at position 0 checks only that the text starts with the category and the code. After
    // that, only the what() text "boom" is searched for, since the rest of the message is not
    // fixed.
    EXPECT_EQ(text.rfind("code=generic:2, error=", 0), 0u) << text;
    EXPECT_NE(text.find("boom"), std::string::npos);
}

TEST(UtilityTextsTest, DbValues) {
    const struct {
            dbtype value;
            SyncName text;
    } cases[] = {
            {std::monostate(), "NULL"},
            {int(-12), "-12"},
            {int64_t(-9000000000), "-9000000000"},
            {1.5, "1.500000"},
            {std::string("t\u00e9xt"), "t\u00e9xt"},
            {std::make_shared<std::vector<char>>(std::vector<char>{'a', 'b'}), ""},
    };
    // Each alternative of dbtype has its own form: monostate prints NULL, a double prints six
    // decimals, and a byte buffer prints an empty text.
    for (const auto &c : cases) EXPECT_EQ(formatDbValue(c.value), c.text);
}

TEST(UtilityTextsTest, RequestAndGenericServerError) {
    EXPECT_EQ(Utility::formatRequest(Poco::URI("https://h.test/a?b=1"), "not_found", "Missing"),
              "https://h.test/a?b=1 : not_found - Missing");

    Poco::Net::HTTPResponse plain(Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY, "Bad Gateway");
    plain.setContentType("text/html");
    // With an empty error text the error part is left out. The encoding part below appears only
    // when Content-Encoding is set and not empty.
    EXPECT_EQ(Utility::formatGenericServerError("", plain), "Error in reply, content type: text/html, reason: Bad Gateway");

    Poco::Net::HTTPResponse encoded(Poco::Net::HTTPResponse::HTTP_OK, "OK");
    encoded.setContentType("application/json");
    encoded.set("Content-Encoding", "gzip");
    EXPECT_EQ(Utility::formatGenericServerError("bad json", encoded),
              "Error in reply, error: bad json, content type: application/json, reason: OK, encoding: gzip");

    Poco::Net::HTTPResponse emptyEncoding(Poco::Net::HTTPResponse::HTTP_OK, "OK");
    emptyEncoding.setContentType("text/plain");
    emptyEncoding.set("Content-Encoding", "");
    EXPECT_EQ(Utility::formatGenericServerError("", emptyEncoding), "Error in reply, content type: text/plain, reason: OK");
}

TEST(UtilityTextsTest, HttpServerErrors) {
    // The accepted codes are 500 to 508, 510 and 511. The code 509 and anything outside 500 to 511
    // are not server errors.
    for (int status : {500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511}) {
        EXPECT_TRUE(Utility::isHttpServerError(status)) << status;
    }
    for (int status : {0, 200, 404, 499, 509, 512, 599}) EXPECT_FALSE(Utility::isHttpServerError(status)) << status;
}

TEST(UtilityTextsTest, VfsStartFailuresAreNeverTolerated) {
    // Not even SystemError with the cause UnableToStartVfs is tolerated.
    EXPECT_FALSE(Utility::isToleratedVfsStartFailure(ExitInfo(ExitCode::SystemError, ExitCause::UnableToStartVfs)));
    EXPECT_FALSE(Utility::isToleratedVfsStartFailure(ExitInfo(ExitCode::Ok)));
}

TEST(UtilityTextsTest, InaccessibleSyncDirectoryOnThePresentRoot) {
    // A folder that does not exist maps to the sync directory access error.
    EXPECT_EQ(Utility::exitCauseFromInaccessibleSyncDirectory("/no/such/folder"), ExitCause::SyncDirAccessError);
}

TEST(UtilityTextsTest, ErrId) {
    const struct {
            const char *file;
            int line;
            const char *id;
    } cases[] = {
            {"appserver.cpp", 1093, "APP:1093"},
            {"a.cpp", 7, "A:7"},
            {"src/server/Comm.h", -3, "COM:-3"},
            {"noext", 0, "NOE:0"},
    };
    // The id is the base name without its extension, cut to three letters and upper-cased, then a
    // colon and the line number. Example: "src/server/Comm.h" with -3 gives COM:-3, and a shorter
    // name such as "a" stays whole.
    for (const auto &c : cases) EXPECT_EQ(Utility::errId(c.file, c.line), c.id) << c.file;
}

} // namespace
} // namespace ZYN
