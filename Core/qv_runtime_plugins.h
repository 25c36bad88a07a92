// The plug-in loader: finds the runtime-agent plug-ins beside the core module, loads the chosen
// ones, binds their exports, hands them the host's tracing facility and collects the device
// types they report; and unloads them again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qv_runtime_device_descriptor.h"

namespace QV {

// Plug-in files are named prefix + "--" + version + ".qvp". Of each prefix the highest version
// that loads is kept, except that every version of a prefix containing "tflite" is loaded (this
// and the other per-plug-in rules sit in one table of the loader's source).
// Loading and unloading run while nothing else of the core uses the plug-ins.
class CoreRuntimePlugins {
 public:
  // One loaded library. It has no destructor of its own: the library goes only through
  // closeLibrary.
  class SharedLibraryHandler {
   public:
    // Loads the library; a failure leaves the handle null and writes the error-log line.
    explicit SharedLibraryHandler(const char* path);
    // A library already loaded, of which only the handle is known.
    explicit SharedLibraryHandler(void* handle) : m_handle(handle) {}

    // The export's address, or null; a missing export that is not optional writes the
    // error-log line.
    void* functionGet(const char* name, bool optional = false) const;

    // Name kept as callers know it; not to be renamed.
    void closeLibrary();

    void* handleGet() const { return m_handle; }
    const std::string& fileNameGet() const { return m_fileName; }

   private:
    void* m_handle = nullptr;
    std::string m_fileName;  // full path; empty when made from a handle
  };

  CoreRuntimePlugins() = default;
  // Unloads what is still loaded.
  ~CoreRuntimePlugins();
  CoreRuntimePlugins(const CoreRuntimePlugins&) = delete;
  CoreRuntimePlugins& operator=(const CoreRuntimePlugins&) = delete;

  // Discovers, orders, filters (QV_PLUGINS_ALLOWED) and loads the plug-ins of the core module's
  // directory; returns their device types, per plug-in in load order. Only a failure to list
  // the directory (or another standard exception outside one plug-in's loading) leaves it,
  // after everything it loaded was unloaded again.
  // The names loadPlugins, loadPlugin and loadFailureReport are kept as callers know them;
  // not to be renamed.
  std::vector<RuntimeDeviceDescriptor> loadPlugins();

  // Loads one library and appends its device types. Returns its handle when it counts as
  // loaded, else null; a library that fails after it was mapped is closed again and leaves no
  // device type behind. Its first calls are the two probes: a library built for another
  // interface version or C++ ABI is closed again before anything else of it runs.
  void* loadPlugin(const std::string& path, std::vector<RuntimeDeviceDescriptor>& descriptors);

  // cleanupPlugin, tracing taken back and the library freed, for every loaded library in load
  // order.
  void unloadPlugins();

  // Hands the host's tracing facility to the plug-in (attach) or takes it back.
  static void tracingConfigure(const SharedLibraryHandler& handler, bool attach);

  // Module handles of the loaded libraries, in load order.
  const std::vector<void*>& librariesGet() const { return m_libraries; }

 private:
  void loadFailureReport(const std::string& path, const std::string& what, SharedLibraryHandler* handler,
                         std::vector<RuntimeDeviceDescriptor>& descriptors, size_t descriptorsBefore);
  // Library text (record names, messages) may still wait in the host's trace ring: it is written
  // before the memory holding it goes.
  static void libraryClose(SharedLibraryHandler& handler);

  std::vector<void*> m_libraries;
};

// True when version a sorts before version b: higher versions first, compared part by part
// (parts split at "."; each read as a signed decimal number from its start, 0 when it has no
// digits or leaves the 32-bit range; missing parts count as 0).
bool pluginVersionCompare(const std::string& a, const std::string& b);

}  // namespace QV
