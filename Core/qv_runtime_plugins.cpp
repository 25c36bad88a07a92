#include "qv_runtime_plugins.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "qv_error_drop.h"
#include "qv_error_log.h"
#include "qv_file_utilities.h"
#include "qv_platform.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"

namespace fs = std::filesystem;

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreRuntimePlugins);

namespace {

// A plug-in reporting more device types than this is treated as broken rather than trusted to
// size the record array.
constexpr int kDeviceTypesMax = 4096;

// The loader's text of a failed load (quoted by the platform layer) is cut beyond this: room for
// the file's path, the reason and the trial process's last lines of standard error.
constexpr size_t kSystemTextMax = 1024;

void errorLogWrite(const std::string& text) { ErrorLog::instance().messageWrite(text); }

// A plug-in file's path as the log quotes it: a directory may hold any name.
std::string pathQuote(const std::string& path) { return textQuote(path); }

// One version part: an optional '-' and digits, read from the start; 0 without digits or
// outside the 32-bit range.
int32_t versionPartRead(const std::string& part) {
  size_t i = 0;
  const bool negative = !part.empty() && part[0] == '-';
  if (negative)
    i = 1;
  int64_t value = 0;
  bool digits = false;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    digits = true;
    value = value * 10 + (part[i] - '0');
    if (value > int64_t{INT32_MAX} + 1)
      return 0;
  }
  if (!digits)
    return 0;
  if (negative)
    value = -value;
  if (value < INT32_MIN || value > INT32_MAX)
    return 0;
  return static_cast<int32_t>(value);
}

std::vector<std::string> versionPartsSplit(const std::string& version) {
  std::vector<std::string> parts;
  if (version.empty())
    return parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

struct PluginFile {
  std::string version;
  std::string path;
};

// A plug-in file's name: prefix + "--" + version + ".qvp"; without "--" the stem is the prefix
// and the version is empty.
struct PluginName {
  std::string prefix;
  std::string version;
};

PluginName pluginNameSplit(const fs::path& path) {
  const std::string stem = path.stem().string();
  const size_t separator = stem.find("--");
  if (separator == std::string::npos)
    return {stem, std::string()};
  return {stem.substr(0, separator), stem.substr(separator + 2)};
}

// What the loader does differently for particular plug-ins, each found by a case-sensitive text
// in the file's prefix or anywhere in its full path.
struct PluginFileRule {
  enum class Scope { Prefix, Path };
  const char* text;
  Scope scope;
  bool everyVersion;    // every version of the prefix that loads is kept, not only the highest
  const char* envName;  // set in the process environment before the library is mapped
  const char* envValue;

  bool matches(const std::string& prefix, const std::string& path) const {
    return (scope == Scope::Prefix ? prefix : path).find(text) != std::string::npos;
  }
};

const PluginFileRule kPluginFileRules[] = {
    // The Hailo runtime reads its console level when its library is mapped.
    {"Brivane", PluginFileRule::Scope::Path, false, "HAILORT_CONSOLE_LOGGER_LEVEL", "critical"},
    // Interpreters of a model format: each version brings device types of its own.
    {"tflite", PluginFileRule::Scope::Prefix, true, nullptr, nullptr},
};

// Decided once per prefix, so only rules on the prefix take part.
bool everyVersionLoaded(const std::string& prefix) {
  for (const PluginFileRule& rule : kPluginFileRules)
    if (rule.scope == PluginFileRule::Scope::Prefix && rule.everyVersion && rule.matches(prefix, std::string()))
      return true;
  return false;
}

void environmentPrepare(const std::string& path) {
  const std::string prefix = pluginNameSplit(path).prefix;
  for (const PluginFileRule& rule : kPluginFileRules)
    if (rule.envName != nullptr && rule.matches(prefix, path))
      Platform::envSet(rule.envName, rule.envValue);
}

// Empty when the plug-in was built for this host's boundary, else why it cannot be used. Calls
// only the two probes, which return constants.
std::string boundaryMismatchGet(const CoreRuntimePlugins::SharedLibraryHandler& handler, const std::string& path) {
  const auto version =
      reinterpret_cast<PluginInterfaceVersionFunction>(handler.functionGet("pluginInterfaceVersionGet", true));
  if (version == nullptr)
    return "Plugin '" + pathQuote(path) + "' does not report its interface version (export pluginInterfaceVersionGet); this core "
           "needs version " + std::to_string(kPluginInterfaceVersion);
  const uint32_t pluginVersion = version();
  if (pluginVersion != kPluginInterfaceVersion)
    return "Plugin '" + pathQuote(path) + "' was built for interface version " + std::to_string(pluginVersion) +
           "; this core needs version " + std::to_string(kPluginInterfaceVersion);
  const auto abi = reinterpret_cast<PluginCxxAbiFunction>(handler.functionGet("pluginCxxAbiGet", true));
  if (abi == nullptr)
    return "Plugin '" + pathQuote(path) + "' does not report its C++ ABI (export pluginCxxAbiGet); this core is built with "
           "_GLIBCXX_USE_CXX11_ABI=" + std::to_string(kPluginCxxAbi);
  const int pluginAbi = abi();
  if (pluginAbi != kPluginCxxAbi)
    return "Plugin '" + pathQuote(path) + "' was built with _GLIBCXX_USE_CXX11_ABI=" + std::to_string(pluginAbi) +
           "; this core is built with _GLIBCXX_USE_CXX11_ABI=" + std::to_string(kPluginCxxAbi);
  return {};
}

}  // namespace

bool pluginVersionCompare(const std::string& a, const std::string& b) {
  const std::vector<std::string> partsA = versionPartsSplit(a);
  const std::vector<std::string> partsB = versionPartsSplit(b);
  const size_t count = std::max(partsA.size(), partsB.size());
  for (size_t i = 0; i < count; ++i) {
    const int32_t numberA = i < partsA.size() ? versionPartRead(partsA[i]) : 0;
    const int32_t numberB = i < partsB.size() ? versionPartRead(partsB[i]) : 0;
    if (numberA != numberB)
      return numberA > numberB;
  }
  return false;
}

// ---- SharedLibraryHandler ----

CoreRuntimePlugins::SharedLibraryHandler::SharedLibraryHandler(const char* path) : m_fileName(path) {
  QV_TRACE_SCOPE(CoreRuntimePlugins, "CoreRuntimePlugins::SharedLibraryHandler::constructor", Detailed, "%s", path);
  std::string systemText;
  m_handle = Platform::libraryOpen(m_fileName, &systemText);
  if (m_handle == nullptr) {
    if (systemText.size() > kSystemTextMax)
      systemText.resize(kSystemTextMax);
    errorLogWrite(fmt::format("Failed to load plugin library '{}'; dlerror: '{}'\n", pathQuote(m_fileName), systemText));
  }
}

void* CoreRuntimePlugins::SharedLibraryHandler::functionGet(const char* name, bool optional) const {
  void* function = Platform::librarySymbolGet(m_handle, name);
  if (function == nullptr && !optional)
    errorLogWrite(fmt::format("Failed to load function '{}' from plugin '{}'\n", name, pathQuote(m_fileName)));
  return function;
}

void CoreRuntimePlugins::SharedLibraryHandler::closeLibrary() {
  QV_TRACE_SCOPE(CoreRuntimePlugins, "CoreRuntimePlugins::SharedLibraryHandler::closeLibrary", Detailed, "%s",
                 m_fileName.c_str());
  if (m_handle != nullptr)
    Platform::libraryClose(m_handle);
  m_handle = nullptr;
}

// ---- CoreRuntimePlugins ----

CoreRuntimePlugins::~CoreRuntimePlugins() {
  if (!m_libraries.empty())
    unloadPlugins();
}

std::vector<RuntimeDeviceDescriptor> CoreRuntimePlugins::loadPlugins() {
  QV_TRACE_SCOPE(CoreRuntimePlugins, "CoreRuntimePlugins::loadPlugins", Basic);
  if (!m_libraries.empty())
    unloadPlugins();

  const fs::path directory = fs::path(FileHelper::moduleFileNameGet()).parent_path();
  // Prefixes in byte order; per prefix the files in the order the directory lists them.
  std::map<std::string, std::vector<PluginFile>> table;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    const fs::path& path = entry.path();
    if (path.extension().string() != ".qvp")
      continue;
    PluginName name = pluginNameSplit(path);
    table[name.prefix].push_back(PluginFile{std::move(name.version), path.string()});
  }
  for (auto& [prefix, files] : table)
    std::stable_sort(files.begin(), files.end(),
                     [](const PluginFile& a, const PluginFile& b) { return pluginVersionCompare(a.version, b.version); });

  if (QV_TRACE_ENABLED(CoreRuntimePlugins, Full)) {
    for (const auto& [prefix, files] : table) {
      std::string text = "plugin prefix='" + prefix + "' versions=" + std::to_string(files.size());
      for (size_t i = 0; i < files.size(); ++i)
        text += " | [" + std::to_string(i) + "] version='" + files[i].version + "' path='" + files[i].path + "'";
      QVTrace::tracePointWrite("CoreRuntimePlugins::PluginLoadOrder", QVTrace::TraceLevel::Full, "%s", text.c_str());
    }
  }

  const bool filtered = Platform::envIsSet("QV_PLUGINS_ALLOWED");
  const std::string allowed = Platform::envGet("QV_PLUGINS_ALLOWED");

  std::vector<RuntimeDeviceDescriptor> descriptors;
  try {
    for (const auto& [prefix, files] : table) {
      if (filtered && allowed.find(prefix) == std::string::npos) {
        QV_TRACE_POINT_FORCED("Skipping plugin as it is not allowed by QV_PLUGINS_ALLOWED:", Detailed, "%s",
                              prefix.c_str());
        continue;
      }
      const bool loadAll = everyVersionLoaded(prefix);
      for (const PluginFile& file : files) {
        void* handle = loadPlugin(file.path, descriptors);
        if (handle == nullptr)
          continue;
        m_libraries.push_back(handle);
        if (!loadAll)
          break;
      }
    }
  } catch (const std::exception&) {
    unloadPlugins();
    throw;
  }
  return descriptors;
}

void* CoreRuntimePlugins::loadPlugin(const std::string& path, std::vector<RuntimeDeviceDescriptor>& descriptors) {
  QV_TRACE_SCOPE(CoreRuntimePlugins, "CoreRuntimePlugins::loadPlugin", Basic, "%s", path.c_str());
  const size_t descriptorsBefore = descriptors.size();
  std::optional<SharedLibraryHandler> handler;
  try {
    environmentPrepare(path);

    handler.emplace(path.c_str());
    if (handler->handleGet() == nullptr)
      return nullptr;

    // Before anything else of the plug-in runs: one built against another boundary would
    // misread every record and object it is handed, its clean-up and tracing hand-over included.
    const std::string mismatch = boundaryMismatchGet(*handler, path);
    if (!mismatch.empty()) {
      errorLogWrite("Failed to load plugin " + pathQuote(path) + "\n");
      errorLogWrite(mismatch + "\n");
      libraryClose(*handler);
      return nullptr;
    }

    const auto create = reinterpret_cast<CreateRuntimeAgentFunction>(handler->functionGet("createRuntimeAgent"));
    const auto agentFree = reinterpret_cast<FreeRuntimeAgentFunction>(handler->functionGet("freeRuntimeAgent"));
    const auto typesGet =
        reinterpret_cast<GetSupportedDeviceTypesFunction>(handler->functionGet("getSupportedDeviceTypes"));
    const auto typeCountGet = reinterpret_cast<GetNumberOfSupportedDeviceTypesFunction>(
        handler->functionGet("getNumberOfSupportedDeviceTypes"));
    const auto statusGet = reinterpret_cast<GetDeviceStatusFunction>(handler->functionGet("getDeviceStatus"));
    const auto statusFree = reinterpret_cast<FreeDeviceStatusFunction>(handler->functionGet("freeDeviceStatus"));
    const auto control = reinterpret_cast<DeviceCtrlFunction>(handler->functionGet("deviceCtrl", true));

    if (typeCountGet == nullptr || typesGet == nullptr)
      return handler->handleGet();

    // Before the first call into the plug-in: its runtime starts inside that call and already
    // traces into the host's facility.
    tracingConfigure(*handler, true);

    const int count = typeCountGet();
    if (count == 0)
      errorLogWrite("Runtime is installed on the system, but no devices were found for plugin " + pathQuote(path) + "\n");
    if (count < 0 || count > kDeviceTypesMax)
      throw std::runtime_error("Plugin reports " + std::to_string(count) + " device types; the supported range is 0 to " +
                               std::to_string(kDeviceTypesMax));

    std::vector<RuntimeDeviceType> records(static_cast<size_t>(count));
    // Every record is taken: the plug-in fills all of them.
    typesGet(records.data(), records.size());
    for (const RuntimeDeviceType& record : records) {
      RuntimeDeviceDescriptor descriptor(record);
      descriptor.createRuntimeAgent = create;
      descriptor.freeRuntimeAgent = agentFree;
      descriptor.getDeviceStatus = statusGet;
      descriptor.freeDeviceStatus = statusFree;
      descriptor.deviceCtrl = control;
      descriptors.push_back(std::move(descriptor));
    }
    return handler->handleGet();
  } catch (const std::exception& e) {
    loadFailureReport(path, e.what(), handler ? &*handler : nullptr, descriptors, descriptorsBefore);
    return nullptr;
  }
}

void CoreRuntimePlugins::loadFailureReport(const std::string& path, const std::string& what,
                                           SharedLibraryHandler* handler,
                                           std::vector<RuntimeDeviceDescriptor>& descriptors,
                                           size_t descriptorsBefore) {
  errorLogWrite("Failed to load plugin " + pathQuote(path) + "\n");
  errorLogWrite(what + "\n");
  // The plug-in's functions must not stay in the table of a library that is closed.
  if (descriptors.size() > descriptorsBefore)
    descriptors.resize(descriptorsBefore);
  if (handler == nullptr || handler->handleGet() == nullptr)
    return;
  // The runtime the plug-in may have started before it failed ends before its code is unmapped.
  if (const auto cleanup = reinterpret_cast<CleanupPluginFunction>(handler->functionGet("cleanupPlugin", true))) {
    try {
      cleanup();
    } catch (const std::exception& e) {
      errorLogWrite("Failed to clean up plugin " + pathQuote(path) + ": " + e.what() + "\n");
    }
  }
  try {
    tracingConfigure(*handler, false);
  } catch (const std::exception&) {
    errorDropRecord("switching off the tracing of a plug-in being unloaded");
  }
  libraryClose(*handler);
}

void CoreRuntimePlugins::libraryClose(SharedLibraryHandler& handler) {
  if (QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet())
    facility->flush(true);
  handler.closeLibrary();
}

void CoreRuntimePlugins::tracingConfigure(const SharedLibraryHandler& handler, bool attach) {
  QV_TRACE_SCOPE(CoreRuntimePlugins, "CoreRuntimePlugins::tracingConfigure", Detailed);
  if (handler.handleGet() == nullptr)
    return;
  const auto manage =
      reinterpret_cast<ManageTracingFacilityFunction>(handler.functionGet("manageTracingFacility", true));
  if (manage == nullptr)
    return;
  QVTrace::TracingFacility* host = QVTrace::facilityManage(nullptr);
  if (host == nullptr)
    return;

  QVTrace::TracingFacility* plugin = nullptr;
  if (attach) {
    plugin = manage(host);
  } else {
    // The first call clears the override; the second reports the plug-in's own facility.
    manage(QVTrace::facilityOverrideClear());
    plugin = manage(QVTrace::facilityOverrideClear());
  }
  if (plugin == nullptr || plugin == host)
    return;

  QVTrace::TraceGroupRegistry& hostGroups = host->registryGet();
  const QVTrace::TraceGroupRegistry& pluginGroups = plugin->registryGet();
  std::string enabled;
  const size_t count = pluginGroups.groupCountGet();
  for (size_t i = 0; i < count; ++i) {
    const QVTrace::TraceGroup group = pluginGroups.groupGet(i);
    bool found = false;
    const size_t hostCount = hostGroups.groupCountGet();
    for (size_t j = 0; j < hostCount && !found; ++j) {
      const QVTrace::TraceGroup hostGroup = hostGroups.groupGet(j);
      found = hostGroup.level == group.level && std::strcmp(hostGroup.name, group.name) == 0;
    }
    if (attach && !found) {
      const int level = hostGroups.groupRegister(group.level, group.name);
      if (level != 0)
        enabled += fmt::format("  {:<32} = {}\n", group.name, QVTrace::traceLevelText(level));
    } else if (!attach && found) {
      hostGroups.groupUnregister(group.level, group.name);
    }
  }
  if (attach && !enabled.empty()) {
    const std::string name = fs::path(handler.fileNameGet()).stem().string();
    QV_TRACE_POINT_FORCED("Loading plugins", Detailed, "\n\nEnabled trace groups from plugin '%s':\n%s", name.c_str(),
                          enabled.c_str());
  }
}

void CoreRuntimePlugins::unloadPlugins() {
  QV_TRACE_SCOPE(CoreRuntimePlugins, "CoreRuntimePlugins::unloadPlugins", Basic);
  if (QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet())
    facility->flush(true);
  for (void* handle : m_libraries) {
    SharedLibraryHandler handler(handle);
    if (const auto cleanup = reinterpret_cast<CleanupPluginFunction>(handler.functionGet("cleanupPlugin", true))) {
      // Unloading is part of destruction, which raises nothing: a failing clean-up is logged.
      try {
        cleanup();
      } catch (const std::exception& e) {
        errorLogWrite(std::string("Failed to clean up plugin: ") + e.what() + "\n");
      }
    }
    try {
      tracingConfigure(handler, false);
    } catch (const std::exception&) {
      errorDropRecord("switching off the tracing of a plug-in being unloaded");
    }
    // The clean-up may have traced: those records name texts of the library.
    libraryClose(handler);
  }
  m_libraries.clear();
}

}  // namespace QV
