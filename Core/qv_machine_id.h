// The machine id the core module reports: the first non-blank identifier among the system's
// machine-id files.
#pragma once

#include <string>
#include <vector>

namespace QV {

// Where the machine id is looked for, in order: the system's machine id, D-Bus's copy of it,
// and the board's product UUID (readable by privileged users only).
const std::vector<std::string>& machineIdSourcesDefault();

// The first line of the first source that holds a usable id (at most 255 bytes, up to a NUL),
// keeping only the bytes 0x21 to 0x7E and 0xA0 to 0xFF wherever they stand. A source that
// cannot be read or keeps nothing is passed over. Throws std::runtime_error "Failed to obtain
// system ID" when no source gives an id.
std::string machineIdGet(const std::vector<std::string>& sources = machineIdSourcesDefault());

}  // namespace QV
