# JUCE 7.0.5's VST3 wrapper copies the channel mapping of each input bus (which holds a
# std::vector) on every block, so every block allocates on the audio thread. The plug-in compiles
# the wrapper against a copy of that header which reads the mapping by reference; a JUCE without
# the copy is used as it is.
function(sv_use_vst3_common_without_copy target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(original "${module_path}/juce_audio_processors/format_types/juce_VST3Common.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")
  file(READ "${original}" text)
  set(copying "const auto mapping = map[busIndex];")
  string(FIND "${text}" "${copying}" at)
  if(at EQUAL -1)
    return()
  endif()
  string(REPLACE "${copying}" "const auto& mapping = map[busIndex];" text "${text}")
  set(dir "${CMAKE_BINARY_DIR}/juce_without_copy")
  file(MAKE_DIRECTORY "${dir}/juce_audio_processors/format_types")
  file(WRITE "${dir}/juce_VST3Common.h.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3Common.h.new" "${dir}/juce_audio_processors/format_types/juce_VST3Common.h" ONLY_IF_DIFFERENT)
  target_include_directories(${target} BEFORE PRIVATE "${dir}")
endfunction()
