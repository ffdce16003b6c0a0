include("${CMAKE_CURRENT_LIST_DIR}/JuceMends.cmake")

# JUCE's modules are compiled once, into sv_juce_modules; every JUCE-based target
# (adapter, plug-in shell, harness, tests) links it instead of compiling them again.
set(SV_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
  juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils)

set(SV_JUCE_DEFINITIONS
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_USE_CURL=1
  JUCE_WEB_BROWSER=1
  JUCE_USE_FLAC=0
  JUCE_USE_OGGVORBIS=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_PLUGINHOST_VST3=1
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
  $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>)
foreach(module IN LISTS SV_JUCE_MODULES)
  list(APPEND SV_JUCE_DEFINITIONS JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

sv_use_mended_xembed_component()
add_library(sv_juce_modules STATIC)
target_link_libraries(sv_juce_modules
  PRIVATE
    juce::juce_audio_utils juce::juce_gui_extra
    juce::pkgconfig_JUCE_CURL_LINUX_DEPS juce::pkgconfig_JUCE_BROWSER_LINUX_DEPS juce::pkgconfig_JUCE_IMG_LINUX_DEPS
  PUBLIC juce::juce_recommended_config_flags)
target_compile_definitions(sv_juce_modules PUBLIC ${SV_JUCE_DEFINITIONS} LINUX=1)
get_target_property(SV_JUCE_MODULE_PATH juce::juce_core INTERFACE_JUCE_MODULE_PATH)
target_include_directories(sv_juce_modules SYSTEM PUBLIC "${SV_JUCE_MODULE_PATH}")
set_target_properties(sv_juce_modules PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  VISIBILITY_INLINES_HIDDEN ON
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden)
