#pragma once

#include <string>

namespace ZYN::utility_p {

// A failure the user cannot act on: a Warning event titled by the function, with the default user.
void reportWarning(const std::string &title, const std::string &message);

} // namespace ZYN::utility_p
