// What Landlock at each ABI leaves open to a confined process, in the words the suite prints.
#include <string>
#include <vector>

#include "write_confinement.hpp"

namespace support {

std::string landlock_open_channels(int abi) {
    std::vector<const char*> open;
    if (abi < 4) {
        open.push_back("TCP");
    }
    if (abi < 5) {
        open.push_back("device ioctls");
    }
    if (abi < 6) {
        // Signals and abstract sockets come with the same ABI, and path sockets only later: a
        // kernel without the abstract scope lacks both kinds of socket.
        open.push_back("signals");
        open.push_back("abstract and path Unix sockets");
    } else if (abi < 9) {
        open.push_back("path Unix sockets");
    }
    std::string list;
    for (const char* channel : open) {
        list += list.empty() ? "" : ", ";
        list += channel;
    }
    return list;
}

}  // namespace support
