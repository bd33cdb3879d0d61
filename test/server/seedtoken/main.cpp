// Stores the token record read from standard input under the key given as the argument, in the session's Secret
// Service, as a sign-in would. Never from the command line: every local user could read it there.
#include "libcommonserver/keychainmanager/keychainmanager.h"

#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: zyndro_server_test_seed KEY < token.json" << std::endl;
        return 2;
    }
    const std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto keychain = ZYN::KeyChainManager::instance(false);
    if (!keychain || !keychain->writeToken(argv[1], token)) {
        std::cerr << "cannot store the token" << std::endl;
        return 1;
    }
    return 0;
}
