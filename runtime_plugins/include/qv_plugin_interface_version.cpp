// The interface-version probe of every plug-in, as the plug-in build helper links it in. Alone in
// its file (and its library member), so that a module defining the probe itself keeps its own.
#include "qv_plugin_interface.h"

uint32_t pluginInterfaceVersionGet() { return QV::kPluginInterfaceVersion; }
