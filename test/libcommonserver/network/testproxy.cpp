/*
 * Tests the default proxy configuration and the single process-wide Proxy instance. The checks
 * cover which call creates the instance, that later arguments to instance() are ignored, and that
 * setProxyConfig replaces the configuration.
 */
#include "libcommonserver/network/proxy.h"

#include <gtest/gtest.h>

namespace ZYN {
namespace {

TEST(ProxyTest, DefaultConfigurationMeansNoProxy) {
    const ProxyConfig config;
    EXPECT_EQ(config.type(), ProxyType::None);
    EXPECT_EQ(config.hostName(), "");
    EXPECT_EQ(config.port(), 0);
    EXPECT_FALSE(config.needsAuth());
}

TEST(ProxyTest, InstanceIsCreatedOnceAndItsConfigurationReplaced) {
    // A configuration of type Undefined does not create the instance, so a non-null result means
    // an earlier test already created it.
    if (Proxy::instance(ProxyConfig(ProxyType::Undefined, "", 0, false, "", ""))) {
        GTEST_SKIP() << "a proxy exists already in this process";
    }
    EXPECT_EQ(Proxy::instance(ProxyConfig(ProxyType::Undefined, "h", 1, false, "", "")), nullptr);

    // A call with no configuration creates the instance, and its type is None.
    const auto proxy = Proxy::instance();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->proxyConfig().type(), ProxyType::None);

    EXPECT_EQ(Proxy::instance(ProxyConfig(ProxyType::HTTP, "proxy.test", 3128, false, "", "")), proxy);
    EXPECT_EQ(proxy->proxyConfig().type(), ProxyType::None) << "a later argument is ignored";

    const ProxyConfig http(ProxyType::HTTP, "proxy.test", 3128, true, "user", "passwordKey");
    Proxy::instance()->setProxyConfig(http);
    EXPECT_EQ(Proxy::instance()->proxyConfig(), http);
}

} // namespace
} // namespace ZYN
