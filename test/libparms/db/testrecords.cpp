/*
 * Checks the settings record types on their own, without a database. It covers how an exclusion
 * pattern's complexity follows from its wildcards, the defaults of a new Parameters, the sharing
 * of the dialog geometry buffer between copies, and the defaults that constructors give to fields
 * they take no argument for.
 */
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/exclusiontemplate.h"
#include "libparms/db/migrationselectivesync.h"
#include "libparms/db/parameters.h"
#include "libparms/db/sync.h"
#include "libparms/db/uploadsessiontoken.h"
#include "libparms/db/user.h"

#include <gtest/gtest.h>

namespace ZYN {
namespace {

// One pattern and the complexity ExclusionTemplate should derive from it.
struct ComplexityCase {
        std::string templ;
        ExclusionTemplateComplexity expected;
};

// The table expects Simplest with no '*' at all (a backslash is not special). It expects Simple
// when each '*' is the first or last character, so '**' is Simple. It expects Complex when any '*'
// stands inside, as in 'a*b', 'a**' and '***'.
TEST(ExclusionTemplateTest, ComplexityFollowsTheWildcards) {
    const std::vector<ComplexityCase> cases = {
            {"", ExclusionTemplateComplexity::Simplest},      {".DS_Store", ExclusionTemplateComplexity::Simplest},
            {"a\\b", ExclusionTemplateComplexity::Simplest},  {"*", ExclusionTemplateComplexity::Simple},
            {"*.tmp", ExclusionTemplateComplexity::Simple},   {"~$*", ExclusionTemplateComplexity::Simple},
            {"*cache*", ExclusionTemplateComplexity::Simple}, {"**", ExclusionTemplateComplexity::Simple},
            {"a*b", ExclusionTemplateComplexity::Complex},    {"a**", ExclusionTemplateComplexity::Complex},
            {"*a*b", ExclusionTemplateComplexity::Complex},   {"*a*b*", ExclusionTemplateComplexity::Complex},
            {"***", ExclusionTemplateComplexity::Complex},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ExclusionTemplate(c.templ, false, false).complexity(), c.expected) << "pattern '" << c.templ << "'";
    }
    // A template built by default is Simplest too.
    EXPECT_EQ(ExclusionTemplate().complexity(), ExclusionTemplateComplexity::Simplest);
}

// setTempl must derive the complexity again from the new pattern, here Complex for a*b to Simple
// for ab*, and keep the two flags set at construction.
TEST(ExclusionTemplateTest, SetTemplComputesTheComplexityAgain) {
    ExclusionTemplate templ("a*b", true, true);
    ASSERT_EQ(templ.complexity(), ExclusionTemplateComplexity::Complex);
    templ.setTempl("ab*");
    EXPECT_EQ(templ.complexity(), ExclusionTemplateComplexity::Simple);
    EXPECT_EQ(templ.templ(), "ab*");
    EXPECT_TRUE(templ.warning());
    EXPECT_TRUE(templ.def());
}

// Values expected from a Parameters built with no arguments. The parallel upload job count is
// checked both through the accessor and through the public constant, both 3.
TEST(ParametersTest, DefaultsAreThoseOfANewInstallation) {
    const Parameters parameters;
    EXPECT_EQ(parameters.language(), Language::Default);
    EXPECT_FALSE(parameters.monoIcons());
    EXPECT_TRUE(parameters.autoStart());
    EXPECT_TRUE(parameters.moveToTrash());
    EXPECT_EQ(parameters.notificationsDisabled(), NotificationsDisabled::Never);
    EXPECT_TRUE(parameters.useLog());
    EXPECT_EQ(parameters.logLevel(), LogLevel::Debug);
    EXPECT_FALSE(parameters.extendedLog());
    EXPECT_TRUE(parameters.purgeOldLogs());
    EXPECT_EQ(parameters.proxyConfig(), ProxyConfig(ProxyType::None, "", 0, false, "", ""));
    EXPECT_FALSE(parameters.darkTheme());
    EXPECT_FALSE(parameters.autoUpdateAttempted());
    EXPECT_FALSE(parameters.dialogGeometry());
    EXPECT_EQ(parameters.maxAllowedCpu(), 50);
    EXPECT_EQ(parameters.uploadSessionParallelJobs(), 3);
    EXPECT_EQ(Parameters::_uploadSessionParallelJobsDefault, 3);
    EXPECT_EQ(parameters.distributionChannel(), VersionChannel::Prod);
    EXPECT_FALSE(parameters.sentryEnabled());
    EXPECT_FALSE(parameters.matomoEnabled());
}

// A copy shares the geometry buffer pointer. Setting a new buffer in one copy swaps only that
// copy's pointer, so the other still sees 'a', 'b'.
TEST(ParametersTest, CopiesShareTheDialogGeometryUntilOneIsReplaced) {
    Parameters first;
    first.setDialogGeometry(std::make_shared<std::vector<char>>(std::vector<char>{'a', 'b'}));
    Parameters second = first;
    EXPECT_EQ(first.dialogGeometry(), second.dialogGeometry());

    second.setDialogGeometry(std::make_shared<std::vector<char>>(std::vector<char>{'c'}));
    ASSERT_TRUE(first.dialogGeometry());
    EXPECT_EQ(*first.dialogGeometry(), (std::vector<char>{'a', 'b'}));
    EXPECT_EQ(*second.dialogGeometry(), (std::vector<char>{'c'}));
}

// Fields that the constructors take no argument for must start at their defaults: no maintenance
// or pack info, not locked, not denied, zero used size, and for User no staff flag and no avatar.
// A default Drive has notifications on and admin off.
TEST(RecordsTest, ConstructorsGiveTheUnstoredStateItsDefaults) {
    const Drive drive(4, 140946, 2, "Team", 1 << 20, "#0098FF", false, true);
    EXPECT_EQ(drive.maintenanceInfo(), MaintenanceInfo());
    EXPECT_EQ(drive.packInfo(), PackInfo());
    EXPECT_FALSE(drive.locked());
    EXPECT_FALSE(drive.accessDenied());
    EXPECT_EQ(drive.usedSize(), 0);
    EXPECT_TRUE(Drive().notifications());
    EXPECT_FALSE(Drive().admin());

    const User user(1, 7, "key", "Name", "n@example.org", "", nullptr, true);
    EXPECT_FALSE(user.isStaff());
    EXPECT_FALSE(user.avatar());

    EXPECT_EQ(UploadSessionToken("tok").dbId(), 0);
    EXPECT_EQ(MigrationSelectiveSync().type(), SyncNodeType::Undefined);
}

// The cursor and its time are set in one call and read back together through out parameters.
TEST(RecordsTest, ListingCursorAndItsTimeGoTogether) {
    Sync sync;
    sync.setListingCursor("cursor", 1700000000);
    std::string cursor;
    int64_t timestamp = 0;
    sync.listingCursor(cursor, timestamp);
    EXPECT_EQ(cursor, "cursor");
    EXPECT_EQ(timestamp, 1700000000);
}

} // namespace
} // namespace ZYN
