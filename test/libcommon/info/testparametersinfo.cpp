/*
 * Tests ParametersInfo and ProxyConfigInfo in two forms: the QDataStream stream and the
 * Poco::DynamicStruct structure. The stream carries darkTheme but not the Sentry and Matomo
 * switches; the structure carries the switches but not darkTheme. Structure reads merge geometry
 * entries, give defaults for optional keys, and throw on a missing required key after the earlier
 * fields are already set. Enumerations are range-checked in both forms. A proxy password is added
 * to the process-wide SecretSet whichever way it arrives.
 */
#include "infotesthelpers.h"

#include "libcommon/info/parametersinfo.h"
#include "libcommon/info/proxyconfiginfo.h"
#include "platform/secretset.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace ZYN {

using namespace test;

namespace {

ParametersInfo sampleParameters() {
    QMap<QString, QByteArray> geometry;
    geometry.insert("ParametersDialog", QByteArray("geom"));
    // The explicit length of 11 keeps the embedded zero byte. Together with the non-ASCII key,
    // this checks that geometry keys and arbitrary bytes both survive.
    geometry.insert(nonAscii, QByteArray("\x01\x00\xff\n binary", 11));
    ParametersInfo parameters(Language::German, true, false, false, NotificationsDisabled::ThreeDays, false, LogLevel::Warning,
                              true, false, true, geometry, 75);
    // The host, user and password all contain non-ASCII text.
    parameters.setProxyConfigInfo(ProxyConfigInfo(ProxyType::HTTP, "proxy.exämple.ch", 3128, true, nonAscii, "sécret"));
    parameters.setDistributionChannel(VersionChannel::Beta);
    parameters.setSentryEnabled(true);
    parameters.setMatomoEnabled(true);
    return parameters;
}

void expectSameProxy(const ProxyConfigInfo &actual, const ProxyConfigInfo &expected) {
    EXPECT_EQ(actual.type(), expected.type());
    EXPECT_EQ(actual.hostName(), expected.hostName());
    EXPECT_EQ(actual.port(), expected.port());
    EXPECT_EQ(actual.needsAuth(), expected.needsAuth());
    EXPECT_EQ(actual.user(), expected.user());
    EXPECT_EQ(actual.pwd(), expected.pwd());
    // hasPassword is compared apart from pwd, because the flag can be set while the password is
    // empty.
    EXPECT_EQ(actual.hasPassword(), expected.hasPassword());
}

// Compares only the fields both forms carry. darkTheme and the two switches are left out because
// each travels in just one form.
void expectSameShared(const ParametersInfo &actual, const ParametersInfo &expected) {
    EXPECT_EQ(actual.language(), expected.language());
    EXPECT_EQ(actual.monoIcons(), expected.monoIcons());
    EXPECT_EQ(actual.autoStart(), expected.autoStart());
    EXPECT_EQ(actual.moveToTrash(), expected.moveToTrash());
    EXPECT_EQ(actual.notificationsDisabled(), expected.notificationsDisabled());
    EXPECT_EQ(actual.useLog(), expected.useLog());
    EXPECT_EQ(actual.logLevel(), expected.logLevel());
    EXPECT_EQ(actual.extendedLog(), expected.extendedLog());
    EXPECT_EQ(actual.purgeOldLogs(), expected.purgeOldLogs());
    expectSameProxy(actual.proxyConfigInfo(), expected.proxyConfigInfo());
    EXPECT_EQ(actual.dialogGeometry(), expected.dialogGeometry());
    EXPECT_EQ(actual.maxAllowedCpu(), expected.maxAllowedCpu());
    EXPECT_EQ(actual.distributionChannel(), expected.distributionChannel());
}

} // namespace

TEST(ParametersInfoTest, StreamCarriesDarkThemeNotTheSwitches) {
    const ParametersInfo parameters = sampleParameters();
    ParametersInfo target;
    // The switches are set false on the target beforehand. They stay false even though the sample
    // has them true, which shows the stream does not carry them.
    target.setSentryEnabled(false);
    target.setMatomoEnabled(false);
    streamInto(parameters, target);
    expectSameShared(target, parameters);
    // darkTheme arrives true from the sample, set through its constructor.
    EXPECT_TRUE(target.darkTheme());
    EXPECT_FALSE(target.sentryEnabled());
    EXPECT_FALSE(target.matomoEnabled());

    ParametersInfo keepsSwitch;
    keepsSwitch.setSentryEnabled(true);
    // Streaming a default record leaves sentryEnabled at true. The stream does not write that
    // field at all, not even a default value.
    streamInto(ParametersInfo(), keepsSwitch);
    EXPECT_TRUE(keepsSwitch.sentryEnabled());
}

TEST(ParametersInfoTest, StructureCarriesTheSwitchesNotDarkTheme) {
    const ParametersInfo parameters = sampleParameters();
    const Poco::DynamicStruct dstruct = toStruct(parameters);
    EXPECT_FALSE(dstruct.contains("darkTheme"));
    ParametersInfo target;
    // The target's darkTheme is set false first. It stays false because the structure has no
    // darkTheme key.
    target.setDarkTheme(false);
    target.fromDynamicStruct(dstruct);
    expectSameShared(target, parameters);
    EXPECT_FALSE(target.darkTheme());
    EXPECT_TRUE(target.sentryEnabled());
    EXPECT_TRUE(target.matomoEnabled());

    // An empty geometry map travels as an empty nested structure.
    const Poco::DynamicStruct defaults = toStruct(ParametersInfo());
    // A default ParametersInfo has no geometry, so the nested structure has zero entries. Reading
    // it back must give default values for the shared fields.
    EXPECT_EQ(defaults["dialogGeometry"].extract<Poco::DynamicStruct>().size(), 0u);
    ParametersInfo fresh;
    fresh.fromDynamicStruct(defaults);
    expectSameShared(fresh, ParametersInfo());
}

TEST(ParametersInfoTest, GeometryEntriesInTheStructure) {
    QMap<QString, QByteArray> geometry;
    geometry.insert("AboutDialog", QByteArray("abcd"));
    const ParametersInfo parameters(Language::Default, false, true, true, NotificationsDisabled::Never, true, LogLevel::Debug,
                                    false, true, false, geometry, 50);
    const Poco::DynamicStruct dstruct = toStruct(parameters);
    const auto &nested = dstruct["dialogGeometry"].extract<Poco::DynamicStruct>();
    ASSERT_EQ(nested.size(), 1u);
    // A geometry entry is held under its dialog name as base64 text of its bytes.
    EXPECT_EQ(nested["AboutDialog"].convert<std::string>(), "YWJjZA==");

    // Entries are merged: another dialog's geometry stays.
    ParametersInfo target;
    QMap<QString, QByteArray> existing;
    existing.insert("AboutDialog", "old");
    existing.insert("Other", "kept");
    target.setDialogGeometry(existing);
    // The existing AboutDialog value is replaced by the incoming one, while Other is kept.
    target.fromDynamicStruct(dstruct);
    EXPECT_EQ(target.dialogGeometry().value("AboutDialog"), QByteArray("abcd"));
    EXPECT_EQ(target.dialogGeometry().value("Other"), QByteArray("kept"));
}

TEST(ParametersInfoTest, OptionalAndRequiredKeys) {
    Poco::DynamicStruct dstruct = toStruct(sampleParameters());
    dstruct.erase("monoIcons");
    dstruct.erase("dialogGeometry");
    dstruct.erase("maxAllowedCpu");
    ParametersInfo fresh;
    // With monoIcons, dialogGeometry and maxAllowedCpu absent, the read succeeds. fresh keeps
    // false, an empty map and 50 for them, while present keys such as language are still read.
    fresh.fromDynamicStruct(dstruct);
    EXPECT_FALSE(fresh.monoIcons());
    EXPECT_TRUE(fresh.dialogGeometry().isEmpty());
    EXPECT_EQ(fresh.maxAllowedCpu(), 50);
    EXPECT_EQ(fresh.language(), Language::German);

    dstruct.erase("matomoEnabled");
    ParametersInfo partial;
    // matomoEnabled is required, so its absence throws NotFoundException. Fields read before it
    // are already set, while matomoEnabled keeps the target's false.
    EXPECT_THROW(partial.fromDynamicStruct(dstruct), Poco::NotFoundException);
    EXPECT_TRUE(partial.sentryEnabled()); // everything before the missing key is read
    EXPECT_EQ(partial.distributionChannel(), VersionChannel::Beta);
    EXPECT_FALSE(partial.matomoEnabled());

    Poco::DynamicStruct notNested = toStruct(sampleParameters());
    // proxyConfigInfo must hold a nested structure. A plain string in its place throws
    // BadCastException.
    notNested["proxyConfigInfo"] = std::string("flat");
    EXPECT_THROW(ParametersInfo().fromDynamicStruct(notNested), Poco::BadCastException);
}

TEST(ParametersInfoTest, EnumerationsAreRangeChecked) {
    struct Case {
            const char *key;
            int lastValid;
    };
    const std::vector<Case> cases = {{"language", 6}, {"notificationsDisabled", 5}, {"logLevel", 4}, {"distributionChannel", 5}};
    for (const auto &c : cases) {
        // For each key, the last valid value is accepted, while one past it and -1 throw
        // InvalidEnumerationValue.
        for (const int value : {c.lastValid, c.lastValid + 1, -1}) {
            SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(value));
            Poco::DynamicStruct dstruct = toStruct(sampleParameters());
            dstruct[c.key] = value;
            ParametersInfo target;
            if (value == c.lastValid) {
                EXPECT_NO_THROW(target.fromDynamicStruct(dstruct));
            } else {
                EXPECT_THROW(target.fromDynamicStruct(dstruct), CommonUtility::InvalidEnumerationValue);
            }
        }
    }
    // Proxy types 5 and -1 are both rejected.
    for (const int type : {5, -1}) {
        SCOPED_TRACE(type);
        Poco::DynamicStruct proxy = toStruct(ProxyConfigInfo());
        proxy["type"] = type;
        ProxyConfigInfo target;
        EXPECT_THROW(target.fromDynamicStruct(proxy), CommonUtility::InvalidEnumerationValue);
    }
}

TEST(ParametersInfoTest, StreamRefusesAnEnumerationPastItsLast) {
    // The language is the first value of the stream.
    QByteArray bytes = streamBytes(sampleParameters());
    // The language is overwritten with 7, one past the last valid value of 6. The target's
    // language stays Default.
    bytes.replace(0, 4, QByteArray("\x00\x00\x00\x07", 4));
    ParametersInfo target;
    EXPECT_EQ(readStream(bytes, target), QDataStream::ReadCorruptData);
    EXPECT_EQ(target.language(), Language::Default);
}

TEST(ProxyConfigInfoTest, FreshMeansNoProxyInBothForms) {
    const ProxyConfigInfo fresh;
    EXPECT_EQ(fresh.type(), ProxyType::None);
    // Both targets start fully populated. Reading a fresh proxy through either form must overwrite
    // every field, leaving type None.
    ProxyConfigInfo fromStream(ProxyType::HTTP, "h", 1, true, "u", "p");
    streamInto(fresh, fromStream);
    expectSameProxy(fromStream, fresh);
    ProxyConfigInfo fromStruct(ProxyType::HTTP, "h", 1, true, "u", "p");
    fromStruct.fromDynamicStruct(toStruct(fresh));
    expectSameProxy(fromStruct, fresh);
}

TEST(ProxyConfigInfoTest, PasswordFlagTravelsAndIsOptional) {
    // hasPassword is set while the password is empty. Both forms carry the flag, and the password
    // stays empty.
    ProxyConfigInfo proxy(ProxyType::HTTP, "proxy", 8080, true, "user", "");
    proxy.setHasPassword(true);
    ProxyConfigInfo fromStream;
    streamInto(proxy, fromStream);
    EXPECT_TRUE(fromStream.hasPassword());
    EXPECT_TRUE(fromStream.pwd().isEmpty());

    Poco::DynamicStruct dstruct = toStruct(proxy);
    ProxyConfigInfo fromStruct;
    fromStruct.fromDynamicStruct(dstruct);
    EXPECT_TRUE(fromStruct.hasPassword());

    // hasPassword is optional in the structure. When the key is absent the read succeeds and the
    // flag is false.
    dstruct.erase("hasPassword");
    ProxyConfigInfo withoutFlag;
    EXPECT_NO_THROW(withoutFlag.fromDynamicStruct(dstruct));
    EXPECT_FALSE(withoutFlag.hasPassword());
}

// However a password arrives, it is masked in logs and reports from then on. Each row forgets the
// password first, as a process that only received it would not know it.
TEST(ProxyConfigInfoTest, EveryReceivedPasswordJoinsTheSecretSet) {
    const QString password = "pr0xy-pa55word";
    const ProxyConfigInfo sent(ProxyType::HTTP, "proxy", 8080, true, "user", password);
    const std::vector<std::pair<const char *, std::function<void()>>> ways = {
            {"constructor", [&] { (void)ProxyConfigInfo(ProxyType::HTTP, "proxy", 8080, true, "user", password); }},
            {"setter", [&] { ProxyConfigInfo().setPwd(password); }},
            {"stream",
             [&] {
                 ProxyConfigInfo received;
                 streamInto(sent, received);
             }},
            {"structure", [&] { ProxyConfigInfo().fromDynamicStruct(toStruct(sent)); }},
    };
    // SecretSet is a single shared instance, so a secret registered by one row would still be
    // there for the next unless it is removed.
    auto &secrets = platform::SecretSet::instance();
    for (const auto &[name, receive] : ways) {
        secrets.remove(password.toStdString());
        receive();
        // masked replaces every registered secret in the text with [redacted]. The row's name is
        // printed when the check fails.
        EXPECT_EQ(secrets.masked("proxy refused pr0xy-pa55word"), "proxy refused [redacted]") << name;
    }
}

} // namespace ZYN
