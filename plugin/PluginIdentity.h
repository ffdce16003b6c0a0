#pragma once

// Who the plug-in is. The build passes the same values to JUCE's plug-in wrappers.

namespace PluginIdentity {
inline constexpr const char* name = "Sonivale Vevoved";
inline constexpr const char* vendor = "BRISKO by Veltrane";
inline constexpr const char* version = "1.0.2.0";
inline constexpr const char* bundleIdentifier = "com.veltrane.tevrandol";
inline constexpr const char* manufacturerCode = "Qvtr";
inline constexpr const char* pluginCode = "KPX1";
inline constexpr const char* vst3Category = "Fx";

// The AAX build (not made on Linux) publishes these as well.
inline constexpr const char* aaxManufacturerName = "BRISKO by Veltrane";
inline constexpr const char* aaxPackageName = "Sonivale Vevoved";
inline constexpr unsigned aaxPackageVersion = 0x00010002;
}  // namespace PluginIdentity
