/*
 * Drives the storage emulator's upload endpoints end to end over HTTP and checks both the replies
 * and what lands on disk. SetUp starts a fresh emulator and account for each test. The session
 * tests then follow one order: start returns a token, chunk posts numbered pieces with their
 * hashes, and finish posts a total hash and the file times, after which a download must return the
 * joined bytes. The helpers build the JSON bodies and query strings, so a test only picks
 * prefixes, sizes and chunk contents. One test covers the single-request upload with its conflict,
 * overwrite and symbolic-link forms.
 */
#include "emulatorharness.h"

#include <Poco/JSON/Array.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

namespace ZYN::test::emulator {
namespace {

// Gives the same bytes for the same size and seed, so a test can rebuild the expected content, and
// different seeds give different chunks. Position 0 holds the seed itself, and each later position
// adds (i * 7919) % 251 to the seed, wrapping within char.
std::string pattern(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7919) % 251);
    return data;
}

// SetUp fills emulator and account, and every helper uses them, so no helper can be called before
// SetUp has run.
class UploadTest : public testing::Test {
    protected:
        void SetUp() override {
            emulator.start();
            account = setupAccount(emulator);
        }

        // Every request carries the account's access token; the type is JSON unless a caller such
        // as chunk passes another.
        HttpResult post(const std::string &path, const std::string &body, const std::string &type = "application/json") {
            return emulator.call({"POST", path, body, type, account.accessToken});
        }

        // Opens a session in the account's root folder with conflict set to error, sends sizes and
        // counts as JSON strings, and returns the session token. EXPECT_EQ does not stop the test,
        // so the token is read even from a failed reply.
        std::string start(const std::string &prefix, const std::string &name, size_t size, size_t chunks) {
            const auto reply = post(prefix + "/upload/session/start",
                                    "{\"file_name\":" + quoteJson(name) + ",\"directory_id\":\"" +
                                            std::to_string(account.rootId) + "\",\"conflict\":\"error\",\"total_size\":\"" +
                                            std::to_string(size) + "\",\"total_chunks\":\"" + std::to_string(chunks) + "\"}");
            EXPECT_EQ(reply.status, 200) << reply.body;
            return reply.json()->getObject("data")->getValue<std::string>("token");
        }

        // Posts one chunk as raw bytes, with its number, size and hash in the query. An empty hash
        // argument sends the real xxh3 of the data; passing another hash lets a test send a
        // mismatch.
        HttpResult chunk(const std::string &prefix, const std::string &token, size_t number, const std::string &data,
                         const std::string &hash = {}) {
            return post(prefix + "/upload/session/" + token + "/chunk?chunk_hash=xxh3:" + (hash.empty() ? xxh3(data) : hash) +
                                "&chunk_number=" + std::to_string(number) + "&chunk_size=" + std::to_string(data.size()),
                        data, "application/octet-stream");
        }

        // The total hash is the xxh3 of the chunks' hex hashes joined in the given order, not of
        // the data itself. With two chunks, hexes is the first chunk's hex followed by the
        // second's, so listing them in reverse gives a different total. created_at 1000 and
        // last_modified_at 2000 are fixed, and the first test checks the 2000.
        HttpResult finish(const std::string &prefix, const std::string &token, const std::vector<std::string> &chunks) {
            std::string hexes;
            for (const auto &c : chunks) hexes += xxh3(c);
            return post(prefix + "/upload/session/" + token + "/finish",
                        "{\"total_chunk_hash\":\"xxh3:" + xxh3(hexes) + "\",\"total_chunks\":" + std::to_string(chunks.size()) +
                                ",\"created_at\":1000,\"last_modified_at\":2000}");
        }

        std::string drivePrefix() const { return "/2/drive/" + std::to_string(account.driveId); }

        EmulatorProcess emulator;
        Account account;
};

// Four chunks of 3 * 300000 + 123457 = 1023457 bytes in all, the last one shorter, are all sent at
// once in reverse order, so the server must place each chunk by its number.
TEST_F(UploadTest, ChunksSentInParallelAndOutOfOrderAreAssembledAndChecked) {
    const std::vector<std::string> chunks{pattern(300000, 'a'), pattern(300000, 'b'), pattern(300000, 'c'), pattern(123457, 'd')};
    size_t total = 0;
    for (const auto &c : chunks) total += c.size();
    const std::string token = start(drivePrefix(), "big.bin", total, chunks.size());
    std::vector<std::future<HttpResult>> sent;
    // Counting down with size_t ends cleanly: after n = 1 the decrement gives 0 and the condition
    // fails. n is captured by value so each task keeps its own number; the rest is captured by
    // reference and outlives the futures.
    for (size_t n = chunks.size(); n >= 1; --n) // last chunk first, all at once
        sent.push_back(std::async(std::launch::async, [&, n] { return chunk(drivePrefix(), token, n, chunks[n - 1]); }));
    // get() waits for each task, so every chunk is in before finish is called.
    for (auto &f : sent) EXPECT_EQ(f.get().status, 200);

    const auto done = finish(drivePrefix(), token, chunks);
    ASSERT_EQ(done.status, 200) << done.body;
    const auto file = done.json()->getObject("data")->getObject("file");
    EXPECT_EQ(file->getValue<int64_t>("size"), static_cast<int64_t>(total));
    EXPECT_EQ(file->getValue<int64_t>("last_modified_at"), 2000);
    const auto download = emulator.call({"GET", drivePath(account, "/files/" + file->getValue<std::string>("id") + "/download"),
                                         "", "application/json", account.accessToken});
    ASSERT_EQ(download.status, 200);
    // The download must equal the chunks joined by number, not in the order they were sent.
    EXPECT_EQ(download.body, chunks[0] + chunks[1] + chunks[2] + chunks[3]);
}

TEST_F(UploadTest, BrokenChunksAndFinishesAreRefused) {
    const std::string one = pattern(1000, 'x'), two = pattern(500, 'y');
    struct Case {
            const char *what;
            std::function<HttpResult(const std::string &token)> act;
            int status;
            const char *code;
    };
    // Each case gets a session of two chunks totalling 1000 + 500 = 1500 bytes. Number 3 is
    // outside those two chunks. The missing-chunk case sends only chunk 2. The wrong-total case
    // sends both chunks but finishes with the list reversed. The last case sends 2000 bytes
    // against a total of 1500. The unknown-session case ignores its token.
    const Case cases[] = {
            {"chunk hash mismatch", [&](const std::string &t) { return chunk(drivePrefix(), t, 1, one, xxh3(two)); }, 400,
             "upload_error"},
            {"chunk number out of range", [&](const std::string &t) { return chunk(drivePrefix(), t, 3, one); }, 400,
             "validation_failed"},
            {"finish with a chunk missing",
             [&](const std::string &t) {
                 chunk(drivePrefix(), t, 2, two);
                 return finish(drivePrefix(), t, {one, two});
             },
             400, "upload_not_terminated_error"},
            {"finish with a wrong total hash",
             [&](const std::string &t) {
                 chunk(drivePrefix(), t, 1, one);
                 chunk(drivePrefix(), t, 2, two);
                 return finish(drivePrefix(), t, {two, one});
             },
             400, "upload_error"},
            {"unknown session", [&](const std::string &) { return chunk(drivePrefix(), "no-such-token", 1, one); }, 404,
             "object_not_found"},
            {"chunk beyond total_size", [&](const std::string &t) { return chunk(drivePrefix(), t, 1, one + one); }, 400,
             "upload_error"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // The names f0, f1 and so on keep each session's file distinct, since start asks for
        // conflict error in the same root folder.
        const std::string token = start(drivePrefix(), "f" + std::to_string(n++), one.size() + two.size(), 2);
        const auto reply = c.act(token);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.errorCode(), c.code) << c.what;
    }
}

// The chunks land at their places in one file of the session, which becomes the stored file as it is: the finish
// copies nothing.
TEST_F(UploadTest, ChunksFillOneFileThatTheFinishKeeps) {
    // A chunk size of 4096 puts chunk n at offset (n - 1) * 4096, so chunk 3, of 1000 bytes,
    // starts at 8192, and the total is 9192.
    const std::vector<std::string> chunks{pattern(4096, 'p'), pattern(4096, 'q'), pattern(1000, 'r')};
    const std::string token = start(drivePrefix(), "placed.bin", 4096 * 2 + 1000, chunks.size());
    // The order 3, 1, 2 means placement cannot rely on arrival order.
    for (const size_t n : {3, 1, 2}) ASSERT_EQ(chunk(drivePrefix(), token, n, chunks[n - 1]).status, 200);

    std::vector<std::filesystem::path> files;
    // The session's folder must hold exactly one regular file. The search is recursive, so any
    // layout inside the folder is accepted.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(emulator.stateDir() / "sessions" / token))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat before {};
    ASSERT_EQ(::stat(files[0].c_str(), &before), 0);

    const auto done = finish(drivePrefix(), token, chunks);
    ASSERT_EQ(done.status, 200) << done.body;
    bool kept = false;
    // After finish, some blob must have the session file's inode and device, which a copy would
    // not have.
    for (const auto &entry : std::filesystem::directory_iterator(emulator.stateDir() / "blobs")) {
        struct stat blob {};
        kept = kept || (::stat(entry.path().c_str(), &blob) == 0 && blob.st_ino == before.st_ino && blob.st_dev == before.st_dev);
    }
    EXPECT_TRUE(kept) << "the stored file is the session's own";
    const std::string id = done.json()->getObject("data")->getObject("file")->getValue<std::string>("id");
    const auto download =
            emulator.call({"GET", drivePath(account, "/files/" + id + "/download"), "", "application/json", account.accessToken});
    EXPECT_EQ(download.body, chunks[0] + chunks[1] + chunks[2]);
}

// Places follow from one chunk size: chunks before the last that differ cannot make the file.
TEST_F(UploadTest, ChunksBeforeTheLastOfDifferentSizesAreRefusedAtTheFinish) {
    // With the first chunk at 3000 bytes, chunk 2 would have to be 3000 too. The sizes still add
    // up to 6000, and each chunk is accepted on its own, yet finish refuses the set.
    const std::vector<std::string> chunks{pattern(3000, 'a'), pattern(2000, 'b'), pattern(1000, 'c')};
    const std::string token = start(drivePrefix(), "uneven.bin", 6000, chunks.size());
    for (size_t n = 1; n <= chunks.size(); ++n) ASSERT_EQ(chunk(drivePrefix(), token, n, chunks[n - 1]).status, 200);
    const auto done = finish(drivePrefix(), token, chunks);
    EXPECT_EQ(done.status, 400) << done.body;
    EXPECT_EQ(done.errorCode(), "upload_error");
}

TEST_F(UploadTest, AnEmptyFileIsASessionOfNoChunks) {
    // A total_size of 0 with total_chunks of 0 makes a session that finish can close with an empty
    // chunk list.
    const std::string token = start(drivePrefix(), "empty.txt", 0, 0);
    const auto done = finish(drivePrefix(), token, {});
    ASSERT_EQ(done.status, 200) << done.body;
    const auto file = done.json()->getObject("data")->getObject("file");
    EXPECT_EQ(file->getValue<int64_t>("size"), 0);
    const std::string id = file->getValue<std::string>("id");
    const auto download =
            emulator.call({"GET", drivePath(account, "/files/" + id + "/download"), "", "application/json", account.accessToken});
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "");

    // A nonzero size with zero chunks is refused at start; this body also leaves conflict out.
    const auto bytesWithoutChunks = post(drivePrefix() + "/upload/session/start",
                                         "{\"file_name\":\"x\",\"directory_id\":\"" + std::to_string(account.rootId) +
                                                 "\",\"total_size\":\"5\",\"total_chunks\":\"0\"}");
    EXPECT_EQ(bytesWithoutChunks.errorCode(), "validation_failed");
}

// Cancelling removes the session: a later chunk gets 404, and a second cancel gets 400.
TEST_F(UploadTest, CancelledSessionIsGone) {
    const std::string token = start(drivePrefix(), "c.bin", 3, 1);
    const auto cancel =
            emulator.call({"DELETE", drivePrefix() + "/upload/session/" + token, "", "application/json", account.accessToken});
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(chunk(drivePrefix(), token, 1, "abc").status, 404);
    EXPECT_EQ(emulator.call({"DELETE", drivePrefix() + "/upload/session/" + token, "", "application/json", account.accessToken})
                      .status,
              400);
}

TEST_F(UploadTest, LogSessionsLandInTheLogStore) {
    const std::string data = pattern(2048, 'l');
    // The desktop prefix opens a session with no directory. The finished file goes to the log
    // store, which the admin endpoint lists as a single entry of 2048 bytes.
    const auto reply = post("/2/desktop/upload/session/start",
                            "{\"file_name\":\"logs.zip\",\"last_modified_at\":1700000000,\"total_size\":\"2048\","
                            "\"total_chunks\":\"1\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto token = reply.json()->getObject("data")->getValue<std::string>("token");
    EXPECT_EQ(chunk("/2/desktop", token, 1, data).status, 200);
    EXPECT_EQ(finish("/2/desktop", token, {data}).status, 200);
    const auto logs = emulator.admin("GET", "/admin/logs").extract<Poco::JSON::Array::Ptr>();
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ(logs->getObject(0)->getValue<int64_t>("size"), 2048);
}

TEST_F(UploadTest, SingleUploadsCreateOverwriteAndStoreLinks) {
    // A single-request upload sends the whole body, with its size, its xxh3 and a last_modified_at
    // of 500 in the query.
    const auto upload = [&](const std::string &query, const std::string &body, const std::string &type) {
        return post(drivePath(account, "/upload?" + query + "&total_size=" + std::to_string(body.size()) +
                                               "&total_chunk_hash=xxh3:" + xxh3(body) + "&last_modified_at=500"),
                    body, type);
    };
    const std::string dir = std::to_string(account.rootId);
    const auto created =
            upload("file_name=a.txt&directory_id=" + dir + "&created_at=400&conflict=error", "one", "application/octet-stream");
    ASSERT_EQ(created.status, 200) << created.body;
    const auto id = created.json()->getObject("data")->getObject("file")->getValue<std::string>("id");
    // The same name in the same folder with conflict error is refused.
    EXPECT_EQ(upload("file_name=a.txt&directory_id=" + dir + "&created_at=400&conflict=error", "two", "application/octet-stream")
                      .errorCode(),
              "destination_already_exists");
    // file_id in place of a name and folder replaces the content of the existing file.
    EXPECT_EQ(upload("file_id=" + id, "three", "application/octet-stream").status, 200);

    std::string target;
    // Passing "/" as reserved makes Poco percent-encode the slashes as well, so the target stays
    // one query value.
    Poco::URI::encode("../elsewhere", "/", target);
    // A symbolic link is uploaded with its target as the body and inode/symlink as the type.
    const auto link = upload("file_name=l&directory_id=" + dir + "&created_at=1&conflict=error&symbolic_link=" + target,
                             "../elsewhere", "inode/symlink");
    ASSERT_EQ(link.status, 200) << link.body;
    const auto linkId = link.json()->getObject("data")->getObject("file")->getValue<std::string>("id");

    struct Want {
            std::string id, type, body;
    };
    // Each download must return the type it was uploaded with, plus the exact bytes and the
    // matching content-length.
    for (const auto &w : {Want{id, "application/octet-stream", "three"}, Want{linkId, "inode/symlink", "../elsewhere"}}) {
        const auto got = emulator.call(
                {"GET", drivePath(account, "/files/" + w.id + "/download"), "", "application/json", account.accessToken});
        EXPECT_EQ(got.headers.at("content-type"), w.type);
        EXPECT_EQ(got.body, w.body);
        EXPECT_EQ(got.headers.at("content-length"), std::to_string(w.body.size()));
    }
    // A total hash that does not match the body is refused.
    const auto bad = post(drivePath(account, "/upload?file_name=b.txt&directory_id=" + dir +
                                                     "&total_size=3&total_chunk_hash=xxh3:0000000000000000"),
                          "abc", "application/octet-stream");
    EXPECT_EQ(bad.errorCode(), "upload_error");
}

} // namespace
} // namespace ZYN::test::emulator
