#pragma once

#include <cstdlib>
#include <string>

namespace ZYN::test {

// Sets (or, with a null value, removes) an environment variable for the life of the object, then
// restores what was there before.
class ScopedEnv {
    public:
        ScopedEnv(const char *name, const char *value) : _name(name) {
            if (const char *old = std::getenv(name)) {
                _old = old;
                _wasSet = true;
            }
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        ~ScopedEnv() {
            if (_wasSet)
                setenv(_name.c_str(), _old.c_str(), 1);
            else
                unsetenv(_name.c_str());
        }
        ScopedEnv(const ScopedEnv &) = delete;
        ScopedEnv &operator=(const ScopedEnv &) = delete;

    private:
        std::string _name;
        std::string _old;
        bool _wasSet = false;
};

} // namespace ZYN::test
