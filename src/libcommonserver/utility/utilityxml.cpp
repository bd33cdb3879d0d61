// Kept apart so that only its callers need Poco::XML.
#include "utility.h"

#include <Poco/DOM/Node.h>

namespace ZYN {

bool Utility::findNodeValue(const Poco::XML::Node &node, const std::string &path, std::string &value) {
    const Poco::XML::Node *found = node.getNodeByPath(path);
    if (!found) {
        value.clear();
        return false;
    }
    value = found->innerText();
    return true;
}

} // namespace ZYN
