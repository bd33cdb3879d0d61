/*
 * Checks the emulator under concurrent load and its hold on a state folder. The first test parks
 * eight long polls on a cursor and waits until the admin stats show all of them pending. It then
 * runs 32 uploads in parallel and expects each upload to succeed and each poll to wake with
 * changes. The second test shows that a second process cannot use the state folder of a running
 * emulator, but can once that emulator stops.
 */
#include "emulatorharness.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ZYN::test::emulator {
namespace {

TEST(EmulatorConcurrencyTest, ParallelUploadsProceedWhileLongPollsWait) {
    EmulatorProcess emulator;
    emulator.start();
    const Account account = setupAccount(emulator);
    const auto listing =
            emulator.call({"POST", drivePath(account, "/files/listing/full?directory_id=" + std::to_string(account.rootId)), "",
                           "application/json", account.accessToken});
    // The cursor marks the drive before any upload, so each later upload counts as a change for
    // the polls.
    const std::string cursor = listing.headers.at("x-zyndro-cursor");

    constexpr int kPolls = 8;
    constexpr int kUploads = 32;
    std::vector<std::future<HttpResult>> polls;
    for (int i = 0; i < kPolls; ++i)
        polls.push_back(std::async(std::launch::async, [&] {
            return emulator.call({"GET", drivePath(account, "/files/listing/longpoll?cursor=" + cursor + "&timeout=50s"), "",
                                  "application/json", account.accessToken});
        }));
    int pending = 0;
    // Reads the stats up to 400 times, 25 ms apart, so about ten seconds, until all eight polls
    // are pending; uploads started before a poll was registered could land before that poll took
    // its cursor.
    for (int i = 0; i < 400 && pending < kPolls; ++i) {
        pending = emulator.adminObject("GET", "/admin/stats")->getValue<int>("pending_longpolls");
        if (pending < kPolls) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(pending, kPolls);

    std::vector<std::future<HttpResult>> uploads;
    for (int i = 0; i < kUploads; ++i)
        uploads.push_back(std::async(std::launch::async, [&, i] {
            const std::string body = "content of file " + std::to_string(i);
            return emulator.call({"POST",
                                  drivePath(account, "/upload?file_name=f" + std::to_string(i) +
                                                             "&directory_id=" + std::to_string(account.rootId) +
                                                             "&conflict=error&total_size=" + std::to_string(body.size()) +
                                                             "&total_chunk_hash=xxh3:" + xxh3(body) + "&last_modified_at=10"),
                                  body, "application/octet-stream", account.accessToken});
        }));
    for (auto &u : uploads) EXPECT_EQ(u.get().status, 200);
    for (auto &p : polls) {
        // The 45 seconds stay below the polls' 50 s timeout, so a poll that is ready here was
        // woken by a change and not by timing out.
        ASSERT_EQ(p.wait_for(std::chrono::seconds(45)), std::future_status::ready);
        EXPECT_TRUE(p.get().json()->getValue<bool>("changes"));
    }
    // The drive's tree must hold one entry per upload, showing that no upload was lost or doubled
    // under load.
    const auto tree =
            emulator.admin("GET", "/admin/drives/" + std::to_string(account.driveId) + "/tree").extract<Poco::JSON::Array::Ptr>();
    EXPECT_EQ(tree->size(), static_cast<size_t>(kUploads));
}

TEST(EmulatorConcurrencyTest, OneStateFolderServesOneEmulatorAtATime) {
    EmulatorProcess emulator;
    emulator.start();
    // Runs the binary's admin subcommand against the same state folder; each argument is put in
    // single quotes for the shell.
    std::vector<std::string> args{ZYN_EMULATOR_BINARY, "admin", "--state", emulator.stateDir().string(), "GET", "/admin/health"};
    std::string command;
    for (const auto &a : args) command += "'" + a + "' ";
    // A nonzero exit while the first emulator runs shows the folder is held; after stop the same
    // command must succeed.
    EXPECT_NE(std::system((command + ">/dev/null 2>&1").c_str()), 0);
    emulator.stop();
    EXPECT_EQ(std::system((command + ">/dev/null 2>&1").c_str()), 0);
}

} // namespace
} // namespace ZYN::test::emulator
