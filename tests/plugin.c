/* A library an application loads from its own directory, in two builds. */
__declspec(dllexport) int PluginVersion(void) { return PLUGIN_VERSION; }
