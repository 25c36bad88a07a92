// File-system helpers shared by the whole system: whole-file reads, the module's own path and
// name (which name the trace file, the error log and the plug-in directory), path splitting,
// the optional settings file "qv.json", directories, and system errors turned into exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QV {
namespace FileHelper {

// The whole file; byteMode reads it unchanged (there is no text translation on this system
// either way). Raises FileRead "Error reading file <path>" when it cannot be opened, with
// ": not a regular file" added for a FIFO, a device or a socket, and with ": larger than N
// bytes" for a file beyond a sizeLimit that is not 0, before anything is read.
std::string file2string(const std::string& path, bool byteMode = true, uint64_t sizeLimit = 0);

// The whole file as bytes; raises as file2string does (without a size limit).
std::vector<unsigned char> file2vector(const std::string& path);

// Raises as file2vector does when the file cannot be opened for reading; reads nothing.
void fileReadableCheck(const std::string& path);

// Directory (with a trailing '/') and name (the file name without its last extension) of the
// module that contains this code, or of the process executable when executable is set.
// Either pointer may be null.
void modulePathGet(std::string* directory, std::string* name, bool executable = false);

// Splits a path: directory is the parent with a trailing '/' (empty for a bare name), stem the
// last component without its last extension, extension that extension without its dot.
// A name that begins with a dot and holds no other dot is all stem. Any pointer may be null.
void pathSplit(const std::string& path, std::string* directory, std::string* stem, std::string* extension);

// Full path of the module that contains this code.
std::string moduleFileNameGet();

// Looks for "qv.json" beside the process executable, then in the current directory; path (may
// be null) receives the last place examined, also when neither holds the file.
bool configFileLocate(std::string* path);

// A new, empty directory with a random decimal name in parent, by default the system's
// temporary directory. Throws std::runtime_error "could not find non-existing directory" when
// every attempt met an existing name (at once for 0 attempts).
std::string tempDirectoryCreate(unsigned attempts, const std::string& parent = std::string());

// Creates the directory and its missing parents, each one open to its owner only (read,
// write, enter); false when it existed already, which leaves it as it is.
bool directoryEnsure(const std::string& directory);

// Bytes in the regular files below the directory, recursively; symbolic links are not
// counted and directories that deny access are skipped.
uint64_t directorySizeGet(const std::string& directory);

// The path in generic form ('\' turned into '/') ending in '/'; empty stays empty.
std::string trailingSlashAppend(const std::string& path);

}  // namespace FileHelper

// Throws std::runtime_error "<context> '<name>': <system text>" when the calling thread's last
// system error is set; call it right after a system call reported failure.
void osErrorCheck(const std::string& name, const std::string& context);

}  // namespace QV
